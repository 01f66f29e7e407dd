// Line icons drawn inline (the page loads no image files), the application's icon and the permission bars.

import type { JSX } from 'preact';

type Props = { size?: number; class?: string };

function Svg({ size = 16, class: cls, children }: Props & { children: JSX.Element | JSX.Element[] }) {
  return (
    <svg class={`icon ${cls ?? ''}`} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
         stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const Check = (p: Props) => <Svg {...p}><path d="M5 12.5l4.5 4.5L19 7.5" /></Svg>;
export const ChevronDown = (p: Props) => <Svg {...p}><path d="M6 9l6 6 6-6" /></Svg>;
export const CircleCheck = (p: Props) => <Svg {...p}><circle cx="12" cy="12" r="9" /><path d="M8 12.5l2.8 2.8L16 10" /></Svg>;
export const CircleX = (p: Props) => <Svg {...p}><circle cx="12" cy="12" r="9" /><path d="M9 9l6 6M15 9l-6 6" /></Svg>;
export const Clock = (p: Props) => <Svg {...p}><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 2" /></Svg>;
export const Copy = (p: Props) => <Svg {...p}><rect x="9" y="9" width="11" height="11" rx="2" /><path d="M5 15V6a2 2 0 0 1 2-2h8" /></Svg>;
export const ExternalLink = (p: Props) => <Svg {...p}><path d="M14 4h6v6M20 4l-9 9" /><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" /></Svg>;
export const FolderPlus = (p: Props) => <Svg {...p}><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /><path d="M12 10.5v5M9.5 13h5" /></Svg>;
export const Folder = (p: Props) => <Svg {...p}><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /></Svg>;
export const Monitor = (p: Props) => <Svg {...p}><rect x="3" y="4" width="18" height="12" rx="2" /><path d="M8 20h8M12 16v4" /></Svg>;
export const PowerOff = (p: Props) => <Svg {...p}><path d="M12 3v8" /><path d="M6.3 7.5a8 8 0 1 0 11.4 0" /></Svg>;
export const Search = (p: Props) => <Svg {...p}><circle cx="11" cy="11" r="6.5" /><path d="M20 20l-4.2-4.2" /></Svg>;
export const Settings = (p: Props) => (
  <Svg {...p}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
  </Svg>
);
export const ShieldCheck = (p: Props) => <Svg {...p}><path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z" /><path d="M9 12l2.2 2.2L15.5 10" /></Svg>;
export const TriangleAlert = (p: Props) => <Svg {...p}><path d="M12 4L2.8 19.5h18.4z" /><path d="M12 10v4.5M12 17.2v.3" /></Svg>;
export const X = (p: Props) => <Svg {...p}><path d="M6 6l12 12M18 6L6 18" /></Svg>;

// The application's icon: a rounded square with a mesh of three linked machines.
export function AppIcon({ size = 40 }: { size?: number }) {
  return (
    <svg class="app-icon" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <rect x="2" y="2" width="60" height="60" rx="14" fill="#3b5bdb" />
      <path d="M20 22L44 22L32 44Z" fill="none" stroke="#fff" stroke-width="3" stroke-linejoin="round" opacity="0.55" />
      <circle cx="20" cy="22" r="6" fill="#fff" />
      <circle cx="44" cy="22" r="6" fill="#fff" />
      <circle cx="32" cy="44" r="6" fill="#fff" />
    </svg>
  );
}

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

// Three bars of which the first `level` are filled.
export function Bars({ level }: { level: number }) {
  return (
    <svg class="bars" width="14" height="12" viewBox="0 0 14 12" aria-hidden="true" focusable="false">
      {[0, 1, 2].map((i) => (
        <rect x={i * 5} y={8 - i * 4} width="4" height={4 + i * 4} rx="1" class={i < level ? 'on' : 'off'} />
      ))}
    </svg>
  );
}
