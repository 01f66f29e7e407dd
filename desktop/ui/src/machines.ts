// The Machines page's list: entries from the daemon's view (or this Mac alone from the account snapshot), the
// natural name order, the groups, and the filter and search.

import type { AccountSnapshot, Device, View } from './model';

export type Filter = 'all' | 'personal' | 'team';

// The comparison key of a name: ASCII capitals in small letters, and every run of digits as "0", the count of
// its digits without leading zeros (at least two digits), then those digits, so that numbers compare by value.
export function naturalKey(name: string): string {
  let out = '';
  let i = 0;
  while (i < name.length) {
    const c = name.charCodeAt(i);
    if (c >= 48 && c <= 57) {
      let j = i;
      while (j < name.length && name.charCodeAt(j) >= 48 && name.charCodeAt(j) <= 57) j++;
      let digits = name.slice(i, j).replace(/^0+/, '');
      if (digits === '') digits = '0';
      const len = String(digits.length);
      out += '0' + (len.length < 2 ? '0' + len : len) + digits;
      i = j;
      continue;
    }
    out += c >= 65 && c <= 90 ? String.fromCharCode(c + 32) : name[i];
    i++;
  }
  return out;
}

// Compares by code points (not UTF-16 units), the shorter key first when one is a prefix of the other. Code
// units order like code points except where a surrogate meets a unit above it, so only a first difference
// involving a surrogate is settled on code points.
export function compareKeys(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    if ((x >= 0xd800 && x <= 0xdfff) || (y >= 0xd800 && y <= 0xdfff)) return compareCodePoints(a, b);
    return x < y ? -1 : 1;
  }
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

function compareCodePoints(a: string, b: string): number {
  const x = Array.from(a);
  const y = Array.from(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) {
    const d = x[i].codePointAt(0)! - y[i].codePointAt(0)!;
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return x.length === y.length ? 0 : x.length < y.length ? -1 : 1;
}

// The keys of the names seen lately: a list is sorted on every change of the view, its names rarely change.
const KEY_CACHE_LIMIT = 4_096;
const keys = new Map<string, string>();

export function keyOf(name: string): string {
  let k = keys.get(name);
  if (k === undefined) {
    if (keys.size >= KEY_CACHE_LIMIT) keys.clear();
    k = naturalKey(name);
    keys.set(name, k);
  }
  return k;
}

export function compareNatural(a: string, b: string): number {
  return compareKeys(keyOf(a), keyOf(b));
}

function plain(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface Machine extends Device {
  thisMac: boolean;
}

// The machines of the page: from the matched view, else this Mac from the account snapshot, else none.
export function machineEntries(view: View | null, account: AccountSnapshot | null, thisId: string | null): Machine[] {
  let list: Device[];
  if (view) list = Array.isArray(view.devices) ? view.devices : [];
  else if (account?.device && typeof account.device.device_id === 'string') {
    list = [{ device_id: account.device.device_id, name: account.device.name || 'This computer', state: 'unknown' }];
  } else list = [];
  return list
    .map((d) => ({ ...d, name: String(d.name ?? ''), device_id: String(d.device_id ?? ''), thisMac: d.device_id === thisId }))
    .sort((a, b) => (a.thisMac !== b.thisMac ? (a.thisMac ? -1 : 1)
      : compareNatural(a.name, b.name) || plain(a.device_id, b.device_id)));
}

export interface Team {
  slug: string;
  name: string;
}

export function teamsOf(machines: Machine[]): Team[] {
  const seen = new Map<string, Team>();
  for (const m of machines) {
    if (m.team && typeof m.team.slug === 'string' && !seen.has(m.team.slug)) {
      seen.set(m.team.slug, { slug: m.team.slug, name: String(m.team.name ?? '') });
    }
  }
  return [...seen.values()].sort((a, b) => compareNatural(a.name, b.name) || plain(a.slug, b.slug));
}

export interface Group {
  key: string;
  title: string;
  own: boolean;
  machines: Machine[];
  // Over all the group's machines, before the search.
  all: Machine[];
}

export interface Listing {
  filterApplies: boolean;
  groups: Group[];
  // The trimmed search text as typed, when the search applies and it left no group.
  noMatch: string | null;
}

// Groups, filter and search. The filter and the search apply only with at least one team on a Mac that is
// not a team Mac.
export function listMachines(machines: Machine[], opts: { filter: Filter; search: string; teamMac: boolean; teamName: string }): Listing {
  const teams = teamsOf(machines);
  const filterApplies = teams.length > 0 && !opts.teamMac;
  const filter = filterApplies ? opts.filter : 'all';
  const typed = filterApplies ? opts.search.trim() : '';
  const needle = typed.toLowerCase();
  const groups: Group[] = [];
  // One pass over the machines, each into its group in machine order.
  const own: Machine[] = [];
  const bySlug = new Map<string, Machine[]>(teams.map((t) => [t.slug, []]));
  for (const m of machines) {
    if (!m.team) own.push(m);
    else bySlug.get(m.team.slug)?.push(m);
  }
  const all: Group[] = [
    { key: 'own', title: opts.teamMac ? opts.teamName : 'Personal', own: true, machines: own, all: own },
    ...teams.map((t) => {
      const ms = bySlug.get(t.slug)!;
      return { key: `team:${t.slug}`, title: t.name, own: false, machines: ms, all: ms };
    }),
  ];
  for (const g of all) {
    if (filter === 'personal' && !g.own) continue;
    if (filter === 'team' && g.own) continue;
    const kept = needle ? g.machines.filter((m) => m.name.toLowerCase().includes(needle)) : g.machines;
    if (kept.length > 0) groups.push({ ...g, machines: kept });
  }
  return { filterApplies, groups, noMatch: filterApplies && typed !== '' && groups.length === 0 ? typed : null };
}

// This computer's flag is null until its first status arrives; the others' come with the view.
export function machineOnline(m: Machine, thisMacOnline: boolean | null): boolean | null {
  return m.thisMac ? thisMacOnline : m.state === 'online';
}

// Null while a machine of the group is not known to be online or not.
export function onlineCount(g: Group, thisMacOnline: boolean | null): string | null {
  const flags = g.all.map((m) => machineOnline(m, thisMacOnline));
  if (flags.includes(null)) return null;
  return `${flags.filter((f) => f).length} of ${g.all.length} online`;
}
