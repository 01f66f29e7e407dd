// The Permissions page: what sessions from other machines may do on this computer.

import { useEffect, useMemo, useRef } from 'preact/hooks';
import { MODES, Mode, PermissionsForm, applyMessage, isPolicy, modeInfo, rowLabel, splitPath } from '../permissions';
import { browserTimers } from '../platform';
import type { Policy } from '../model';
import { PageHead, PageProps } from './app';
import { Bars, CircleCheck, Folder, FolderPlus, Spinner, TriangleAlert, X } from './icons';
import { useNotifier } from './hooks';

export function PermissionsPage(props: PageProps) {
  const { model, d, titleRef } = props;
  const line = d.teamMac
    ? `What teammates’ sessions can do on this computer. Admins of ${d.teamName} choose who can connect.`
    : 'What sessions from your other machines can do on this computer.';
  const binding = typeof model.account?.binding === 'string' ? model.account.binding : null;
  const policy = d.matchedView?.policy;
  return (
    <div class="page permissions">
      <PageHead titleRef={titleRef} title="Permissions" line={line} />
      {binding && isPolicy(policy) ? (
        <Form key={JSON.stringify([binding, model.account?.account?.session_id ?? null, d.matchedView?.device_id ?? null])}
              {...props} binding={binding} policy={policy} />
      ) : (
        <p class="empty">This computer’s permission will appear when the connection is available.</p>
      )}
    </div>
  );
}

function Form({ client, d, binding, policy }: PageProps & { binding: string; policy: Policy }) {
  const form = useMemo(() => new PermissionsForm({ client, timers: browserTimers, binding, policy }), []);
  useNotifier(form);
  useEffect(() => () => form.dispose(), [form]);
  useEffect(() => form.offer(policy), [policy]);
  useEffect(() => form.setOnline(d.online), [d.online]);
  const f = form.derived;
  const teamMac = d.teamMac;
  const applying = form.applying;
  const dialog = useRef<HTMLDialogElement>(null);
  const allow = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const el = dialog.current;
    if (!el) return;
    if (form.confirming && !el.open) {
      el.showModal();
      allow.current?.focus();
    } else if (!form.confirming && el.open) el.close();
  });

  const barShown = f.changed || applying;
  const message = form.errorText || f.block || applyMessage(f.removed);
  const warning = form.errorText !== '' || f.block === 'Turn on the connection to apply Workspace.';
  const notice = form.notice && !f.changed ? form.notice : null;

  return (
    <>
      <section class="panel" aria-labelledby="h-access">
        <h2 id="h-access">Access level</h2>
        <div role="radiogroup" aria-labelledby="h-access" class="modes">
          {MODES.map((m0) => {
            const m = modeInfo(m0.id, teamMac)!;
            return (
              <label class={form.selected === m.id ? 'mode on' : 'mode'}>
                <input type="radio" name="mode" value={m.id} checked={form.selected === m.id} disabled={applying}
                       onChange={() => form.select(m.id as Mode)} />
                <Bars level={m.level} />
                <span class="mode-text">
                  <span class="mode-name">{m.name}{f.changed && form.policy.mode === m.id && <span class="badge current">Current</span>}</span>
                  <span class="mode-line">{m.line}</span>
                </span>
              </label>
            );
          })}
        </div>
      </section>
      {f.workspace && (
        <section class="panel" aria-labelledby="h-folders">
          <div class="panel-head">
            <h2 id="h-folders">Folders</h2>
            {form.rows.length > 0 && (
              <button type="button" class="small" disabled={applying} onClick={() => form.addFolders()}>Add folders…</button>
            )}
          </div>
          {form.rows.length === 0 ? (
            <button type="button" class="add-big" disabled={applying} onClick={() => form.addFolders()}>
              <FolderPlus size={22} />
              <span class="add-title">No folders yet</span>
              <span class="add-line">Sessions can write only in the folders you add.</span>
              <span class="add-action">Add folders…</span>
            </button>
          ) : (
            <ul class="folders">
              {f.ordered.map((r) => {
                const { name, parent } = splitPath(r.path);
                const label = rowLabel(r.state);
                return (
                  <li class="folder" key={r.path}>
                    <Folder size={16} />
                    <span class="folder-text">
                      <span class="folder-name">{name}</span>
                      <span class="folder-parent selectable">{parent}</span>
                    </span>
                    {r.state === 'checking' ? <span class="state"><Spinner /> Checking</span>
                      : label ? <span class="state warn"><TriangleAlert size={14} /> {label}</span>
                      : r.path === f.start ? <span class="badge start">Start</span>
                      : <button type="button" class="small" disabled={applying} onClick={() => form.setStart(r.path)}>Set as start</button>}
                    <button type="button" class="icon-button" aria-label={`Remove ${name}`} disabled={applying}
                            onClick={() => form.remove(r.path)}><X size={14} /></button>
                  </li>
                );
              })}
            </ul>
          )}
          {f.offline
            ? <p class="note warn">Turn on the connection to check folders.</p>
            : <p class="note">Sessions start in the Start folder.</p>}
          {form.pickerNote && <p class="note warn" role="status">{form.pickerNote}</p>}
        </section>
      )}
      {notice && (
        <p class={notice.warning ? 'notice warn' : 'notice'} role="status">
          {notice.warning ? <TriangleAlert size={14} /> : <CircleCheck size={14} />} {notice.text}
        </p>
      )}
      {barShown && (
        <div class="unsaved" role="region" aria-label="Unsaved permission">
          <p class={warning ? 'bar-text warn' : 'bar-text'}>{message}</p>
          <button type="button" disabled={applying} onClick={() => form.reset()}>Discard</button>
          <button type="button" class="primary" disabled={applying || f.block !== null} onClick={() => form.requestApply()}>
            {applying ? 'Applying…' : 'Apply'}
          </button>
        </div>
      )}
      <dialog ref={dialog} class="confirm" aria-labelledby="h-confirm" onClose={() => { if (form.confirming) form.cancelConfirm(); }}
              onClick={(e) => { if (e.target === dialog.current) form.cancelConfirm(); }}>
        <div class="dialog-box">
          <h2 id="h-confirm">Allow full access?</h2>
          <p>{teamMac ? 'Allow teammates’ Velmora SSH sessions to do this on this computer.'
            : 'Allow Velmora SSH sessions from your other machines to do this on this machine.'}</p>
          <dl class="allows">
            <dt>Files and folders</dt><dd>Read, create, edit and delete files.</dd>
            <dt>Commands</dt><dd>Run commands, and change files or settings.</dd>
            {!teamMac && <><dt>Git</dt><dd>Push branches and open pull requests with your GitHub account.</dd></>}
          </dl>
          <p class="warn"><TriangleAlert size={14} /> Actions can expose sensitive data or make irreversible changes. Only allow access for {teamMac ? 'teammates' : 'agents'} you trust.</p>
          <div class="dialog-buttons">
            <button type="button" onClick={() => form.cancelConfirm()}>Cancel</button>
            <button type="button" class="primary" ref={allow} onClick={() => form.apply()}>Allow full access</button>
          </div>
        </div>
      </dialog>
    </>
  );
}
