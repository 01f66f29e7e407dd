// How this computer is named on Linux. Each entry is a wording a person could read in a macOS build of
// Velmora (`mac`) and the one the Linux build shows instead (`linux`); the rest of each text is unchanged.
// `where` says who shows it: the page (this folder) or the native side (dialogs, notifications, the status
// menu). The code holds only the `linux` side; the tests read this table to check that each `linux` text is
// shipped and no `mac` text is left.

export interface Wording {
  mac: string;
  linux: string;
  where: 'page' | 'native';
}

export const LINUX_WORDS: readonly Wording[] = [
  // The page.
  { where: 'page', mac: 'This Mac', linux: 'This computer' },
  { where: 'page', mac: 'Every machine you can work on from this Mac.', linux: 'Every machine you can work on from this computer.' },
  { where: 'page', mac: 'macOS · ', linux: 'Linux · ' },
  { where: 'page', mac: 'macOS connection', linux: 'This computer’s connection' },
  { where: 'page', mac: 'Sign in to connect macOS.', linux: 'Sign in to connect this computer.' },
  { where: 'page', mac: 'Couldn’t connect macOS. Please try again.', linux: 'Couldn’t connect this computer. Please try again.' },
  { where: 'page', mac: 'Velmora connects this Mac only from the Applications folder.', linux: 'Velmora connects this computer only from ~/Applications or /Applications.' },
  { where: 'page', mac: 'Couldn’t save sign-out on macOS. Please try again.', linux: 'Couldn’t save sign-out on this computer. Please try again.' },
  {
    where: 'page',
    mac: 'This Mac’s clock is off. Turn on “Set time and date automatically”, then try again.',
    linux: 'This computer’s clock is off. Turn on “Set time and date automatically”, then try again.',
  },
  { where: 'page', mac: 'Sign in again to change this Mac’s permission.', linux: 'Sign in again to change this computer’s permission.' },
  { where: 'page', mac: 'This Mac’s permission changed. Showing the latest.', linux: 'This computer’s permission changed. Showing the latest.' },
  {
    where: 'page',
    mac: 'This Mac’s permission will appear when the connection is available.',
    linux: 'This computer’s permission will appear when the connection is available.',
  },
  {
    where: 'page',
    mac: 'What sessions from your other machines can do on this Mac.',
    linux: 'What sessions from your other machines can do on this computer.',
  },
  { where: 'page', mac: 'What teammates’ sessions can do on this Mac. Admins of ', linux: 'What teammates’ sessions can do on this computer. Admins of ' },
  {
    where: 'page',
    mac: 'Allow teammates’ VEL SSH sessions to do this on this Mac.',
    linux: 'Allow teammates’ Velmora SSH sessions to do this on this computer.',
  },
  { where: 'page', mac: 'Allow VEL SSH sessions from your other machines', linux: 'Allow Velmora SSH sessions from your other machines' },
  { where: 'page', mac: 'Act as this Mac’s user, with no sandbox.', linux: 'Act as this computer’s user, with no sandbox.' },
  { where: 'page', mac: 'Applying ends open sessions to this Mac.', linux: 'Applying ends open sessions to this computer.' },
  { where: 'page', mac: 'This Mac is a shared machine of the team.', linux: 'This computer is a shared machine of the team.' },
  { where: 'page', mac: 'When this Mac goes offline or reconnects.', linux: 'When this computer goes offline or reconnects.' },
  { where: 'page', mac: 'Only while no session is using this Mac.', linux: 'Only while no session is using this computer.' },
  { where: 'page', mac: 'Velmora for macOS', linux: 'Velmora for Linux' },
  { where: 'page', mac: 'Off in System Settings', linux: "Off in the desktop's settings" },
  { where: 'page', mac: 'Keeps Velmora in the menu bar after you log in.', linux: 'Keeps Velmora in the panel after you log in.' },
  { where: 'page', mac: 'Review it from the menu bar.', linux: 'Review it from the panel.' },
  { where: 'page', mac: 'Waiting for your approval in Login Items.', linux: 'Waiting for your approval in the desktop’s startup applications.' },
  { where: 'page', mac: 'Open Login Items…', linux: 'Open Startup Applications…' },
  // The native side.
  {
    where: 'native',
    mac: 'Velmora connects this Mac only from the Applications folder. An earlier version there moves to the Trash.',
    linux: 'Velmora connects this computer only from ~/Applications or /Applications. An earlier version there moves to the Trash.',
  },
  { where: 'native', mac: 'This Mac is offline', linux: 'This computer is offline' },
  { where: 'native', mac: 'This Mac is back online', linux: 'This computer is back online' },
  { where: 'native', mac: 'Connect this Mac', linux: 'Connect this computer' },
  { where: 'native', mac: 'This Mac: ', linux: 'This computer: ' },
  { where: 'native', mac: 'This Mac', linux: 'This computer' },
  { where: 'native', mac: 'Drag Velmora into the Applications folder, then open it there.', linux: 'Put Velmora.app in ~/Applications, then open it there.' },
  // The window menu and the signed-out status menu.
  { where: 'native', mac: 'Zoom', linux: 'Maximize' },
  { where: 'native', mac: 'Sign in...', linux: 'Sign in…' },
];

// Words no text a person reads may contain.
export const MAC_WORDS: readonly string[] = ['Mac', 'macOS', 'Finder', 'System Settings', 'Login Items', 'VEL SSH'];
