// The sentences the interface shows for error codes. The interface never shows a code: each context maps the
// few codes it knows to its own sentences and shows one fixed sentence for every other code. A code matches
// only when it is a string equal to a key (exact, case-sensitive).

export const FOLDER_CODES = [
  'folder_missing',
  'folder_not_directory',
  'folder_access_denied',
  'folder_unsupported',
  'folder_too_broad',
  'folder_protected',
  'folder_conflict',
  'folder_overlap',
] as const;
export type FolderCode = (typeof FOLDER_CODES)[number];

export const FOLDER_LABELS: Record<FolderCode, string> = {
  folder_missing: 'Missing',
  folder_not_directory: 'Not a folder',
  folder_access_denied: 'No access',
  folder_unsupported: 'Unsupported name',
  folder_too_broad: 'Too broad',
  folder_protected: 'Protected',
  folder_conflict: 'Reserved',
  folder_overlap: 'Already covered',
};

function lookup(table: Record<string, string>, code: unknown): string | undefined {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(table, code) ? table[code] : undefined;
}

export function isFolderCode(code: unknown): code is FolderCode {
  return typeof code === 'string' && (FOLDER_CODES as readonly string[]).includes(code);
}

const SIGN_IN: Record<string, string> = {
  cloud_unavailable: 'Couldn’t reach Velmora Cloud. Check your network, then try again.',
  cloud_busy: 'Velmora Cloud is busy. Please try again in a moment.',
  native_clock_skew: 'This computer’s clock is off. Turn on “Set time and date automatically”, then try again.',
  runtime_setup_pending: 'Velmora is still finishing setup. Please try again in a moment.',
  connector_sign_out_pending: 'The earlier sign-out hasn’t finished yet. Please try again in a moment.',
};

const PERMISSION_APPLY: Record<string, string> = {
  code_unavailable: 'Turn on the connection to check folders.',
  connector_busy: 'Velmora is busy. Try again in a moment.',
  native_session_inactive: 'Sign in again to change this computer’s permission.',
  sign_in_required: 'Sign in again to change this computer’s permission.',
  connector_sign_in_required: 'Sign in again to change this computer’s permission.',
};

export const TEXT = {
  changeFailed: 'Couldn’t change the connection. Please try again.',
  connectFailed: 'Couldn’t connect this computer. Please try again.',
  signOutFailed: 'Couldn’t save sign-out on this computer. Please try again.',
  consoleFailed: 'Couldn’t open Console. Please try again.',
  copyFailed: 'Couldn’t copy the SSH command. Please try again.',
  noLog: 'No connection problems have been recorded.',
  accountProblem: 'Account temporarily unavailable.',
  readProblem: 'Connection temporarily unavailable.',
  changeProblem: 'The connection change is not confirmed.',
  needsAttention: 'Connection needs attention.',
  signInPrompt: 'Sign in to connect this computer.',
  decideFailed: 'Couldn’t confirm your answer. Try again, or answer in the Console.',
  settingFailed: 'Couldn’t read or save this setting. Please try again.',
  removeFolders: 'Remove folders that can’t be used.',
  applyUnconfirmed: 'The change is not confirmed. Check your network, then try again.',
  policyConflict: 'This computer’s permission changed. Showing the latest.',
  updateCheckFailed: 'Couldn’t check for updates.',
  updateDownloadFailed: 'Couldn’t download the update.',
} as const;

// Codes of a status that no retry can mend, because this copy of Velmora cannot connect as it is: what is
// missing and what to do. The application runs only as the signed bundle placed in an Applications folder;
// a build run where it was built, or a bundle without its runtime, stops here (remote access turns itself
// off for the first, `stopped`, and the in-app connector cannot be set up, `error`).
const PUT_IN_APPLICATIONS = 'Put Velmora.app in ~/Applications, then open it there.';
const CANNOT_CONNECT: Record<string, string> = {
  move_to_applications: `Velmora connects this computer only from ~/Applications or /Applications. ${PUT_IN_APPLICATIONS}`,
  app_location_unavailable: `Velmora connects this computer only from ~/Applications or /Applications. ${PUT_IN_APPLICATIONS}`,
  app_signature_unverified: 'This copy of Velmora failed its signature check. Put a signed Velmora.app in ~/Applications, then open it there.',
  payload_unavailable: 'This copy of Velmora lacks the runtime it connects with. Put a complete Velmora.app in ~/Applications, then open it there.',
};

// Why this copy cannot connect, from a status: its stop reason first (the cause), then its error; undefined
// when neither is such a code.
export function cannotConnectSentence(s: { stopped?: unknown; error?: unknown } | null | undefined): string | undefined {
  return lookup(CANNOT_CONNECT, s?.stopped) ?? lookup(CANNOT_CONNECT, s?.error);
}

// A failed `start_device_sign_in`: the code's own sentence, else undefined (the caller then uses its own).
export function signInSentence(code: unknown): string | undefined {
  return lookup(SIGN_IN, code);
}

// A failed `set_device_policy`.
export function permissionApplySentence(code: unknown): string {
  return lookup(PERMISSION_APPLY, code) ?? (isFolderCode(code) ? TEXT.removeFolders : TEXT.applyUnconfirmed);
}

// The `error` of an update state.
export function updateErrorSentence(code: unknown): string {
  return code === 'update_check_failed' ? TEXT.updateCheckFailed : TEXT.updateDownloadFailed;
}

// Status errors that ask for a sign-in rather than report a failure.
export function isSignInNeeded(code: unknown): boolean {
  return code === 'connector_login_required' || code === 'connector_registration_required';
}
