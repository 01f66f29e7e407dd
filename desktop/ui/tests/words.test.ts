import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LINUX_WORDS, MAC_WORDS } from '../src/words';
import { TEXT, permissionApplySentence, signInSentence } from '../src/messages';
import { modeInfo, applyMessage } from '../src/permissions';

test('words: each entry trades a Mac wording for one that names this computer or Linux', () => {
  // macOS's names and habits: its menus' "Zoom", dragging into a folder, three full stops for an ellipsis.
  const macish = /\bMac\b|macOS|Finder|System Settings|menu bar|Login Items|VEL SSH|^Zoom$|^Drag |\.\.\./;
  const seen = new Set<string>();
  for (const w of LINUX_WORDS) {
    assert.match(w.mac, macish, w.mac);
    assert.doesNotMatch(w.linux, macish, w.linux);
    assert.ok(!seen.has(`${w.where}:${w.mac}`), `twice: ${w.mac}`);
    seen.add(`${w.where}:${w.mac}`);
  }
  assert.deepEqual([...MAC_WORDS], ['Mac', 'macOS', 'Finder', 'System Settings', 'Login Items', 'VEL SSH']);
});

test('words: the sentences of the pure modules are the table\'s Linux ones', () => {
  const linux = new Set(LINUX_WORDS.filter((w) => w.where === 'page').map((w) => w.linux));
  for (const s of [TEXT.connectFailed, TEXT.signOutFailed, TEXT.signInPrompt, TEXT.policyConflict,
    signInSentence('native_clock_skew'), permissionApplySentence('sign_in_required'),
    modeInfo('full_access', true)?.line, applyMessage(0)]) {
    assert.ok(linux.has(s!), `not in the table: ${s}`);
  }
});
