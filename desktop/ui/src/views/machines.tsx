// The Machines page: every machine the person can work on from this Mac, grouped, filtered and searched.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Filter, Group, Machine, listMachines, machineEntries, machineOnline, onlineCount } from '../machines';
import { modeInfo } from '../permissions';
import { PageHead, PageProps, Segmented } from './app';
import { Bars, Check, Copy, ExternalLink, Monitor } from './icons';

export const COPIED_MS = 1_500;

export function MachinesPage(props: PageProps) {
  const { model, d, titleRef, searchRef, go } = props;
  const [filter, setFilter] = useState<Filter>('all');
  const [search, setSearch] = useState('');
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);

  const copy = async (id: string) => {
    if (await model.copySshCommand(id)) {
      if (timer.current) clearTimeout(timer.current);
      setCopied(id);
      timer.current = setTimeout(() => { timer.current = null; setCopied(null); }, COPIED_MS);
    }
  };

  const entries = machineEntries(d.matchedView, model.account, d.deviceId);
  const listing = listMachines(entries, { filter, search, teamMac: d.teamMac, teamName: d.teamName });
  const line = d.teamMac
    ? `A shared machine of ${d.teamName}: teammates connect to it, and it connects to nothing.`
    : 'Every machine you can work on from this Mac.';
  const showCounts = !!d.matchedView && !d.teamMac;
  return (
    <div class="page machines">
      <PageHead titleRef={titleRef} title="Machines" line={line}>
        <button type="button" disabled={model.consoleBusy || model.action === 'sign-out'} onClick={() => model.openConsole()}>
          Manage devices <ExternalLink size={13} />
        </button>
      </PageHead>
      {listing.filterApplies && (
        <div class="toolbar">
          <Segmented name="machine-filter" label="Show" value={filter} onChange={setFilter}
                     options={[['all', 'All'], ['personal', 'Personal'], ['team', 'Team']]} />
          <input ref={searchRef} type="search" class="search" placeholder="Search" aria-label="Search machines"
                 value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        </div>
      )}
      {listing.groups.map((g) => (
        <GroupView key={g.key} group={g} showCount={showCounts} online={d.online} copied={copied}
                   consoleBusy={model.consoleBusy} onCopy={copy} onOpen={(id) => model.openConsole(id)}
                   onThisMac={() => go('permissions')} />
      ))}
      {listing.noMatch !== null && <p class="empty">No machines match “{listing.noMatch}”.</p>}
      {!d.matchedView && !d.teamMac && <p class="empty">Other machines appear when you’re connected.</p>}
    </div>
  );
}

function GroupView({ group, showCount, online, copied, consoleBusy, onCopy, onOpen, onThisMac }: {
  group: Group; showCount: boolean; online: boolean; copied: string | null; consoleBusy: boolean;
  onCopy: (id: string) => void; onOpen: (id: string) => void; onThisMac: () => void;
}) {
  const id = `group-${group.key.replace(/[^a-zA-Z0-9_-]/g, '_')}`;
  return (
    <section class="group" aria-labelledby={id}>
      <div class="group-head">
        <h2 id={id}>{group.title}</h2>
        {showCount && <span class="count">{onlineCount(group, online)}</span>}
      </div>
      <ul class="rows">
        {group.machines.map((m) => (
          <li key={m.device_id}>
            <Row m={m} online={machineOnline(m, online)} copied={copied === m.device_id} consoleBusy={consoleBusy}
                 onCopy={onCopy} onOpen={onOpen} onThisMac={onThisMac} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function Row({ m, online, copied, consoleBusy, onCopy, onOpen, onThisMac }: {
  m: Machine; online: boolean; copied: boolean; consoleBusy: boolean;
  onCopy: (id: string) => void; onOpen: (id: string) => void; onThisMac: () => void;
}) {
  const mode = modeInfo(m.mode);
  const body = (
    <>
      <span class="dot" role="img" aria-label={online ? 'Online' : 'Offline'} data-online={online} />
      <Monitor size={18} class="row-icon" />
      <span class="row-text">
        <span class="row-name">{m.name}</span>
        <span class="row-state">{m.thisMac ? 'macOS · ' : ''}{online ? 'Online' : 'Offline'}</span>
      </span>
    </>
  );
  const badge = mode && (
    <span class="badge" role="img" aria-label={`${m.team && !m.thisMac ? 'Your access' : 'Permissions'}: ${mode.name}`}>
      {m.thisMac && <Bars level={mode.level} />}{mode.name}
    </span>
  );
  if (m.thisMac) {
    return (
      <button type="button" class="row this-mac" onClick={onThisMac}>
        {body}
        <span class="grow" />
        {badge}
        <span class="badge this">This Mac</span>
      </button>
    );
  }
  return (
    <div class="row">
      {body}
      <span class="grow" />
      <span class="actions">
        {m.alias && (
          <button type="button" class="small" aria-label={`Copy SSH command for ${m.name}`} onClick={() => onCopy(m.device_id)}>
            {copied ? <><Check size={13} /> Copied</> : <><Copy size={13} /> Copy SSH</>}
          </button>
        )}
        <button type="button" class="icon-button" aria-label={`Open ${m.name} in Dashboard`} disabled={consoleBusy}
                onClick={() => onOpen(m.device_id)}>
          <ExternalLink size={14} />
        </button>
      </span>
      {badge}
    </div>
  );
}
