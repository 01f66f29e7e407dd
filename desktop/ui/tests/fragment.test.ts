import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openEnvelope, parseFragment } from '../src/fragment';

test('the fragment gives the label and the token', () => {
  const cases: [string, object][] = [
    ['#label=main&token=abc-_1', { label: 'main', token: 'abc-_1' }],
    ['token=t&label=github-approval', { label: 'github-approval', token: 't' }],
    ['#label=main', { label: 'main' }],
    ['#label=&token=', {}],
    ['#other=1&label=a%20b', { label: 'a b' }],
    ['#label=%E0%A4%A', {}],
    ['', {}],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseFragment(hash), want, hash);
});

test('answers open into a value or an error string', () => {
  assert.deepEqual(openEnvelope({ ok: null }), { ok: true, value: null });
  assert.deepEqual(openEnvelope({ ok: { a: 1 } }), { ok: true, value: { a: 1 } });
  assert.deepEqual(openEnvelope({ error: 'Command x not allowed by ACL' }), {
    ok: false,
    error: 'Command x not allowed by ACL',
  });
  assert.deepEqual(openEnvelope('nope'), { ok: false, error: 'malformed reply' });
  assert.deepEqual(openEnvelope({ error: 3 }), { ok: false, error: 'malformed reply' });
});
