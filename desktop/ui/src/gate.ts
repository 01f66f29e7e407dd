// The gate in front of the application view: which of the three faces shows, and what it says.

import { TEXT, cannotConnectSentence, isSignInNeeded } from './messages';
import { Derived, FINAL_REFUSALS, ModelState, statusError } from './model';

export type Face =
  | { kind: 'signed-out'; text: string; alert: boolean; button: 'Retry sign out' | 'Sign in'; disabled: boolean }
  | { kind: 'waiting'; text: 'Loading…' | 'Complete sign-in in your browser.' | 'Preparing your connection…' }
  | { kind: 'prompt'; text: string; alert: boolean; disabled: boolean }
  | { kind: 'app' };

export function gateFace(st: ModelState, d: Derived): Face {
  const busy = st.action !== null;
  if (st.locallySignedOut && !st.awaitingBrowser) {
    return {
      kind: 'signed-out',
      text: st.feedback || TEXT.signInPrompt,
      alert: st.feedback !== '',
      button: st.signOutFailed ? 'Retry sign out' : 'Sign in',
      disabled: busy,
    };
  }
  if (d.signedIn && !st.awaitingBrowser) return { kind: 'app' };
  const accountStatus = st.account?.account?.status;
  const err = statusError(st.status);
  const problem = d.problemText;
  // Loading until the first account read answers: also before that read has started, so that the first
  // frame never offers a sign-in the account may not need.
  const initialLoading = !st.account && (st.refreshing || !st.accountRead) && problem === '';
  const blocked = st.awaitingBrowser && err !== null && !isSignInNeeded(err) && err !== 'connector_busy' &&
    err !== 'remote_access_superseded';
  const finalRefusal = typeof accountStatus === 'string' && FINAL_REFUSALS.includes(accountStatus);
  const state = st.status?.state;
  const waits = !blocked && (busy || !finalRefusal) && (
    initialLoading ||
    (st.awaitingBrowser && st.feedback === '' && problem === '') ||
    busy ||
    (problem === '' && (accountStatus === 'pending' ||
      (st.feedback === '' && st.status?.presentation?.enabled === true &&
       (state === 'starting' || state === 'pairing_required')))));
  if (waits) {
    return {
      kind: 'waiting',
      text: initialLoading ? 'Loading…'
        : accountStatus === 'pending' ? 'Complete sign-in in your browser.' : 'Preparing your connection…',
    };
  }
  // Why this copy cannot connect is said as an alert too: it is the answer to the person's Sign in.
  const why = err !== null && !isSignInNeeded(err) ? cannotConnectSentence(st.status) : undefined;
  const text = st.feedback || problem || why ||
    (err !== null && !isSignInNeeded(err) ? TEXT.needsAttention : TEXT.signInPrompt);
  return { kind: 'prompt', text, alert: st.feedback !== '' || problem !== '' || why !== undefined, disabled: busy };
}
