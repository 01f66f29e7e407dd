// The Machines page: every machine the person can work on from this Mac, grouped, filtered and searched.

import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Filter, Group, Machine, listMachines, machineEntries, machineOnline, onlineCount } from '../machines';
import { modeInfo } from '../permissions';
import { PageHead, PageProps, Segmented } from './app';
import { Bars, Check, Copy, ExternalLink, Monitor } from './icons';

export const COPIED_MS = 1_500;
const CHECKING = 'Checking…';

function stateWord(online: boolean | null): string {
  return online === null ? 'Checking' : online ? 'Online' : 'Offline';
}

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
  // The rows' handlers stay the same objects across renders, so a row whose own values did not change is
  // left as it is.
  const latest = useRef({ copy, go });
  latest.current = { copy, go };
  const handlers = useMemo<RowHandlers>(() => ({
    onCopy: (id) => void latest.current.copy(id),
    onOpen: (id) => void model.openConsole(id),
    onThisMac: () => latest.current.go('permissions'),
  }), [model]);

  const entries = machineEntries(d.matchedView, model.account, d.deviceId);
  const listing = listMachines(entries, { filter, search, teamMac: d.teamMac, teamName: d.teamName });
  const line = d.teamMac
    ? `A shared machine of ${d.teamName}: teammates connect to it, and it connects to nothing.`
    : 'Every machine you can work on from this computer.';
  const showCounts = !!d.matchedView && !d.teamMac;
  // Said once a copy succeeded: the button's new label alone is not announced.
  const copiedName = copied === null ? undefined : entries.find((m) => m.device_id === copied)?.name;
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
        <GroupView key={g.key} group={g} showCount={showCounts} online={d.statusKnown ? d.online : null} copied={copied}
                   consoleBusy={model.consoleBusy} handlers={handlers} />
      ))}
      {listing.noMatch !== null && <p class="empty">No machines match “{listing.noMatch}”.</p>}
      {!d.matchedView && !d.teamMac && <p class="empty">Other machines appear when you’re connected.</p>}
      <p class="sr-only" role="status">{copiedName === undefined ? '' : `Copied SSH command for ${copiedName}`}</p>
    </div>
  );
}

interface RowHandlers {
  onCopy: (id: string) => void;
  onOpen: (id: string) => void;
  onThisMac: () => void;
}

// `online` is this computer's: null until the first status says it.
function GroupView({ group, showCount, online, copied, consoleBusy, handlers }: {
  group: Group; showCount: boolean; online: boolean | null; copied: string | null; consoleBusy: boolean;
  handlers: RowHandlers;
}) {
  const id = `group-${group.key.replace(/[^a-zA-Z0-9_-]/g, '_')}`;
  const count = showCount ? onlineCount(group, online) : null;
  return (
    <section class="group" aria-labelledby={id}>
      <div class="group-head">
        <h2 id={id}>{group.title}</h2>
        {count !== null && <span class="count">{count}</span>}
      </div>
      <ul class="rows">
        {group.machines.map((m) => (
          <li key={m.device_id}>
            <Row m={m} online={machineOnline(m, online)} copied={copied === m.device_id} consoleBusy={consoleBusy}
                 handlers={handlers} />
          </li>
        ))}
      </ul>
    </section>
  );
}

// The icons every row draws, made once: the renderer leaves an identical element of an earlier render alone.
const ROW_ICON = <Monitor size={18} class="row-icon" />;
const COPY_LABEL = <><Copy size={13} /> Copy SSH</>;
const COPIED_LABEL = <><Check size={13} /> Copied</>;
const OPEN_ICON = <ExternalLink size={14} />;
// The end of this computer's row's name: what pressing it does.
const OPENS = <span class="sr-only">(opens Permissions)</span>;
const BARS = [0, 1, 2, 3].map((level) => <Bars level={level} />);

interface RowProps {
  m: Machine;
  // Null while this computer's state is not known yet.
  online: boolean | null;
  copied: boolean;
  consoleBusy: boolean;
  handlers: RowHandlers;
}

function teamSlug(m: Machine): string | undefined {
  return m.team ? m.team.slug : undefined;
}

// One machine. A new view brings new machine objects; the row is drawn again only when what it shows changed.
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const a = this.props;
    const x = a.m;
    const y = next.m;
    return a.online !== next.online || a.copied !== next.copied || a.consoleBusy !== next.consoleBusy ||
      a.handlers !== next.handlers || x.device_id !== y.device_id || x.name !== y.name || x.mode !== y.mode ||
      x.alias !== y.alias || x.thisMac !== y.thisMac || teamSlug(x) !== teamSlug(y);
  }

  render({ m, online, copied, consoleBusy, handlers }: RowProps) {
    const mode = modeInfo(m.mode);
    // This computer's row is one control, named by its content: the dot is left out of that name, as the
    // state line beside it says the same.
    const body = (
      <>
        <span class="dot" role={m.thisMac ? undefined : 'img'} aria-label={m.thisMac ? undefined : stateWord(online)}
              aria-hidden={m.thisMac ? 'true' : undefined} data-online={online ?? undefined} />
        {ROW_ICON}
        <span class="row-text">
          <span class="row-name">{m.name}</span>
          <span class="row-state">{m.thisMac ? 'Linux · ' : ''}{online === null ? CHECKING : stateWord(online)}</span>
        </span>
      </>
    );
    if (m.thisMac) {
      return (
        <button type="button" class="row this-mac" onClick={handlers.onThisMac}>
          {body}
          <span class="grow" />
          {mode && <span class="badge"><span class="sr-only">Permissions: </span>{BARS[mode.level]}{mode.name}</span>}
          <span class="badge this">This computer</span>
          {OPENS}
        </button>
      );
    }
    const badge = mode && (
      <span class="badge" role="img" aria-label={`${m.team ? 'Your access' : 'Permissions'}: ${mode.name}`}>{mode.name}</span>
    );
    return (
      <div class="row">
        {body}
        <span class="grow" />
        <span class="actions">
          {m.alias && (
            <button type="button" class="small" aria-label={`${copied ? 'Copied' : 'Copy'} SSH command for ${m.name}`}
                    onClick={() => handlers.onCopy(m.device_id)}>
              {copied ? COPIED_LABEL : COPY_LABEL}
            </button>
          )}
          <button type="button" class="icon-button" aria-label={`Open ${m.name} in Dashboard`} disabled={consoleBusy}
                  onClick={() => handlers.onOpen(m.device_id)}>
            {OPEN_ICON}
          </button>
        </span>
        {badge}
      </div>
    );
  }
}
