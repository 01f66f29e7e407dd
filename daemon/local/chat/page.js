"use strict";
(() => {
  const picker = document.getElementById("model");
  const log = document.getElementById("log");
  const hello = document.getElementById("hello");
  const where = document.getElementById("where");
  const form = document.getElementById("form");
  const ask = document.getElementById("ask");
  const send = document.getElementById("send");

  // The conversation lives here only: messages with role and content.
  let conversation = [];

  // Everything that comes from a server (model and machine names, answers, error texts) goes in as text.
  function entry(classes, before) {
    const el = document.createElement("div");
    el.className = classes;
    log.insertBefore(el, before || null);
    return el;
  }

  function showChoice() {
    const option = picker.options[picker.selectedIndex];
    where.textContent =
      option && option.hasAttribute("data-machine")
        ? "Ask " + option.value + " on " + option.getAttribute("data-machine") + "."
        : "";
    send.disabled = picker.options.length === 0;
  }

  function grow() {
    ask.style.height = "auto";
    ask.style.height = Math.min(160, Math.max(44, ask.scrollHeight)) + "px";
  }

  function elapsed(ms) {
    const s = Math.floor(ms / 1000);
    return s < 60 ? s + "s" : Math.floor(s / 60) + "m " + (s % 60) + "s";
  }

  // The text of a failure: the JSON body's "error" when it is a string, else its "message"; else the body.
  function failureText(error, fallback) {
    if (typeof error === "string" && error !== "") return error;
    if (error && typeof error === "object" && typeof error.message === "string" && error.message !== "") {
      return error.message;
    }
    return fallback;
  }

  picker.addEventListener("change", () => {
    const url = new URL(location.href);
    url.search = "?model=" + encodeURIComponent(picker.value);
    history.replaceState(null, "", url.href);
    for (const el of log.querySelectorAll(".me, .it, .think, .cut")) el.remove();
    hello.hidden = false;
    conversation = [];
    showChoice();
  });

  ask.addEventListener("input", grow);
  ask.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit();
    }
  });

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    turn();
  });

  async function turn() {
    const text = ask.value.trim();
    if (text === "" || send.disabled) return;
    hello.hidden = true;
    ask.value = "";
    grow();
    send.disabled = true;
    picker.disabled = true;
    entry("me").textContent = text;
    const mine = { role: "user", content: text };
    conversation.push(mine);
    const answer = entry("it wait");
    answer.textContent = "…";

    let answerText = "";
    let cut = false;
    let think = null;
    let thinkBody = null;
    let thinkSummary = null;
    let thinkStart = 0;
    let timer = null;
    const stopTimer = () => {
      if (timer === null) return;
      clearInterval(timer);
      timer = null;
      thinkSummary.textContent = "Thought for " + elapsed(Date.now() - thinkStart);
      think.open = false;
    };
    const forget = () => {
      const i = conversation.indexOf(mine);
      if (i >= 0) conversation.splice(i, 1);
    };

    const piece = (obj, fallback) => {
      if (obj && typeof obj === "object" && "error" in obj) {
        throw new Error(failureText(obj.error, fallback));
      }
      const choice = obj && Array.isArray(obj.choices) ? obj.choices[0] : null;
      if (!choice || typeof choice !== "object") return;
      const delta = choice.delta && typeof choice.delta === "object" ? choice.delta : {};
      if (choice.finish_reason === "length") cut = true;
      const reasoning =
        typeof delta.reasoning_content === "string" && delta.reasoning_content !== ""
          ? delta.reasoning_content
          : typeof delta.reasoning === "string"
            ? delta.reasoning
            : "";
      if (reasoning !== "" && answerText.trim() === "") {
        if (think === null) {
          think = document.createElement("details");
          think.className = "think";
          think.open = true;
          thinkSummary = document.createElement("summary");
          thinkBody = document.createElement("div");
          think.append(thinkSummary, thinkBody);
          log.insertBefore(think, answer);
          answer.hidden = true;
          thinkStart = Date.now();
          thinkSummary.textContent = "Thinking · " + elapsed(0);
          timer = setInterval(() => {
            thinkSummary.textContent = "Thinking · " + elapsed(Date.now() - thinkStart);
          }, 1000);
        }
        thinkBody.textContent += reasoning;
        if (think.open) thinkBody.scrollIntoView({ block: "end" });
      }
      if (typeof delta.content === "string" && delta.content !== "") {
        answerText = (answerText + delta.content).replace(/^(?:[^\S\n]*\n)+/, "");
        if (answerText.trim() === "") return;
        stopTimer();
        answer.className = "it";
        answer.hidden = false;
        answer.textContent = answerText;
        answer.scrollIntoView({ block: "end" });
      }
    };

    const line = (l) => {
      let rest;
      const isError = l.startsWith("error:");
      if (l.startsWith("data:")) rest = l.slice(5);
      else if (isError) rest = l.slice(6);
      else return;
      let obj;
      try {
        obj = JSON.parse(rest);
      } catch {
        return;
      }
      if (isError) {
        throw new Error(failureText(obj && typeof obj === "object" ? obj.error : undefined, rest.trim()));
      }
      piece(obj, rest.trim());
    };

    try {
      const res = await fetch("/v1/chat/completions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model: picker.value, messages: conversation, stream: true }),
      });
      if (!res.ok) {
        const body = await res.text();
        let error;
        try {
          const parsed = JSON.parse(body);
          error = parsed && typeof parsed === "object" ? parsed.error : undefined;
        } catch {
          error = undefined;
        }
        throw new Error(failureText(error, body));
      }
      const reader = res.body.getReader();
      const decoder = new TextDecoder("utf-8");
      let buffered = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        let nl;
        while ((nl = buffered.indexOf("\n")) >= 0) {
          const l = buffered.slice(0, nl);
          buffered = buffered.slice(nl + 1);
          line(l);
        }
      }
      if (answerText !== "") conversation.push({ role: "assistant", content: answerText });
      else forget();
    } catch (err) {
      forget();
      cut = false;
      const message = err && typeof err.message === "string" ? err.message : String(err);
      answerText = answerText === "" ? message : answerText + "\n\n" + message;
    } finally {
      stopTimer();
      answer.className = "it";
      answer.textContent = answerText;
      answer.hidden = answerText === "";
      if (cut) {
        entry("cut").textContent =
          answerText !== ""
            ? "The answer was cut off here: it reached the model’s length limit."
            : "The model reached its length limit before it could answer.";
      }
      send.disabled = picker.options.length === 0;
      picker.disabled = false;
      ask.focus();
    }
  }

  showChoice();
})();
