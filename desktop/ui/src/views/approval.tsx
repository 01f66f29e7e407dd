// The window `github-approval`: one GitHub request at a time, answered with the number the terminal shows.

import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Approval } from '../approval';
import type { Bridge } from '../bridge';
import { TEXT } from '../messages';
import type { GithubRequest } from '../model';
import { browserTimers } from '../platform';
import { Theme, readTheme } from '../theme';
import { useAppearance } from './app';
import { AppIcon, CircleCheck, CircleX, Clock, PowerOff } from './icons';
import { clientOf, useNotifier } from './hooks';

export const APPROVAL_WIDTH = 400;

export function ApprovalRoot({ bridge }: { bridge: Bridge }) {
  // Read once when the window opens; never written here.
  const [theme] = useState<Theme>(() => readTheme(() => window.localStorage));
  useAppearance(theme);
  const client = useMemo(() => clientOf(bridge), [bridge]);
  const a = useMemo(() => new Approval({ client, window: bridge.window, timers: browserTimers }), [client, bridge]);
  useNotifier(a);
  useEffect(() => {
    a.start();
    return () => a.dispose();
  }, [a]);

  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    let last = -1;
    const ro = new ResizeObserver(() => {
      const h = Math.ceil(el.getBoundingClientRect().height);
      if (h !== last) {
        last = h;
        void bridge.window.setSize(APPROVAL_WIDTH, h).catch(() => {});
      }
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [bridge]);

  const r = a.current;
  return (
    <div class="approval" ref={box}>
      {r && a.answer === null && <RequestView a={a} r={r} />}
      {r && a.answer !== null && <AnswerView a={a} r={r} client={client} />}
    </div>
  );
}

function actionText(r: GithubRequest): string {
  return r.action?.kind === 'push' ? `Push to ${r.action.branch ?? ''}` : 'Clone or fetch';
}

function RequestView({ a, r }: { a: Approval; r: GithubRequest }) {
  const deny = useRef<HTMLButtonElement>(null);
  useEffect(() => deny.current?.focus(), [r.id]);
  const push = r.action?.kind === 'push';
  const live = a.live.length;
  return (
    <main class="request">
      <header class="request-head">
        <AppIcon size={32} />
        <div class="request-titles">
          <h1>{push ? `Let ${r.machine} push to ${r.action.branch ?? ''}?` : `Let ${r.machine} use this repository?`}</h1>
          <p>{push ? `This branch wasn’t created on ${r.machine}.` : 'First time on this machine. After this, Git there just works.'}</p>
        </div>
        {live > 1 && <span class="of">1 of {live}</span>}
      </header>
      <dl class="facts">
        <dt>Machine</dt><dd><b>{r.machine}</b></dd>
        <dt>Repository</dt><dd>{r.repository}</dd>
        <dt>Action</dt><dd>{actionText(r)}</dd>
      </dl>
      <section class="choose" aria-labelledby="h-choose">
        <h2 id="h-choose">Choose the number your terminal or AI shows</h2>
        <p>It comes from Git on {r.machine}.</p>
        <div class="choices">
          {(Array.isArray(r.choices) ? r.choices : []).map((c) => (
            <button type="button" class="choice" disabled={a.busy} onClick={() => a.decide('choose', String(c))}>{String(c)}</button>
          ))}
        </div>
      </section>
      {a.failed && <p class="alert" role="alert">{TEXT.decideFailed}</p>}
      <footer class="request-foot">
        <span>Didn’t start this?</span>
        <button type="button" class="link" disabled={a.busy} onClick={() => a.decide('off')}>Stop team machines</button>
        <span class="grow" />
        <button type="button" ref={deny} disabled={a.busy} onClick={() => a.decide('deny')}>Deny</button>
      </footer>
    </main>
  );
}

function AnswerView({ a, r, client }: { a: Approval; r: GithubRequest; client: ReturnType<typeof clientOf> }) {
  const m = r.machine;
  let icon: JSX.Element;
  let title: string;
  let line: JSX.Element | string;
  switch (a.answer) {
    case 'approved':
      icon = <CircleCheck size={36} class="ok" />;
      title = r.action?.kind === 'push' ? 'Push approved' : `${m} can use ${r.repository}`;
      line = r.action?.kind === 'push' ? `Git on ${m} continues by itself.` : 'Git there continues by itself.';
      break;
    case 'denied':
      icon = <CircleX size={36} />;
      title = 'Request denied';
      line = 'Nothing reached GitHub.';
      break;
    case 'expired':
      icon = <Clock size={36} />;
      title = 'Request expired';
      line = `Run the command again on ${m}.`;
      break;
    case 'wrong':
      icon = <CircleX size={36} class="bad" />;
      title = 'That’s not the number';
      line = `Nothing reached GitHub. Run the command again on ${m} for a new number.`;
      break;
    default:
      icon = <PowerOff size={36} />;
      title = 'Team machines can’t use your GitHub';
      line = (
        <>Turn it back on in the{' '}
          <button type="button" class="link" onClick={() => void client.invoke('open_console', { page: 'github' }).catch(() => {})}>Console</button>
          {' '}any time.</>
      );
  }
  const waiting = a.waiting;
  return (
    <main class="answer" aria-live="polite">
      <div class="answer-icon">{icon}</div>
      <h1>{title}</h1>
      <p>{line}</p>
      {a.answer === 'wrong' && (
        <p class="request-foot">
          <span>Didn’t start this?</span>
          <button type="button" class="link" disabled={a.busy} onClick={() => a.decide('off')}>Stop team machines</button>
        </p>
      )}
      {a.failed && <p class="alert" role="alert">{TEXT.decideFailed}</p>}
      {waiting > 0 && (
        <p class="more">{waiting} more waiting ·{' '}<button type="button" class="link" onClick={() => a.showNext()}>Show next</button></p>
      )}
    </main>
  );
}
