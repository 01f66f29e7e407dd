// The page that every window of the application loads: the approval view in the window `github-approval`,
// the application root everywhere else (and, outside the application, its sign-in card alone).

import { options, render } from 'preact';
import { installBridge } from './bridge';
import { AppRoot } from './views/app';
import { ApprovalRoot } from './views/approval';
import './style.css';

// Effects run right after each render rather than after the next frame, so that the page's timing rests on
// its timers and clock alone (a hidden window gets no frames).
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) => {
  void Promise.resolve().then(cb);
};

const bridge = installBridge();
const root = document.getElementById('root')!;
if (bridge && bridge.label === 'github-approval') render(<ApprovalRoot bridge={bridge} />, root);
else render(<AppRoot bridge={bridge} />, root);
