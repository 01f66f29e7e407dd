// The official openai package as a client of the gateway's models API, for test_models_api.py.
//   node models_client.cjs NODE_MODULES BASE_URL list
//   node models_client.cjs NODE_MODULES BASE_URL stream MODEL     one JSON line per chunk, as it arrives
//   node models_client.cjs NODE_MODULES BASE_URL chat MODEL
//   node models_client.cjs NODE_MODULES BASE_URL embed MODEL
// Every outcome is one JSON line; a failure is {"status", "message"} from the package's APIError.
"use strict";
const { createRequire } = require("node:module");
const path = require("node:path");

const [nodeModules, baseURL, cmd, model] = process.argv.slice(2);
const load = createRequire(path.join(nodeModules, "..", "client.cjs"));
const mod = load("openai");
const OpenAI = mod.OpenAI || mod.default || mod;
const client = new OpenAI({ baseURL, apiKey: "unused", maxRetries: 0, timeout: 20000 });

const out = (v) => process.stdout.write(JSON.stringify(v) + "\n");

async function main() {
  if (cmd === "list") {
    const list = await client.models.list();
    out(list.data.map((m) => ({ id: m.id, owned_by: m.owned_by, chat: m.chat, object: m.object })));
  } else if (cmd === "stream") {
    const stream = await client.chat.completions.create({
      model,
      messages: [{ role: "user", content: "hi" }],
      stream: true,
    });
    for await (const chunk of stream) {
      const c = chunk.choices[0] || {};
      out({ content: (c.delta && c.delta.content) || "", finish: c.finish_reason || null, model: chunk.model });
    }
    out({ end: true });
  } else if (cmd === "chat") {
    const r = await client.chat.completions.create({ model, messages: [{ role: "user", content: "hi" }] });
    out({ content: r.choices[0].message.content, model: r.model });
  } else if (cmd === "embed") {
    const r = await client.embeddings.create({ model, input: "hello" });
    out({ embedding: r.data[0].embedding, model: r.model });
  } else {
    throw new Error("unknown command " + cmd);
  }
}

main().catch((e) => {
  out({ status: e.status ?? null, message: e.error && e.error.message ? e.error.message : String(e.message) });
});
