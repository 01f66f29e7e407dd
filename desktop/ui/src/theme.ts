// The appearance choice: the only thing the interface stores, under `velmora.theme`.

export type Theme = 'light' | 'dark' | 'system';
export const THEME_KEY = 'velmora.theme';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// A missing or other value, or a storage that cannot be read, means `system`.
export function readTheme(storage: () => StorageLike | null): Theme {
  try {
    const v = storage()?.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' ? v : 'system';
  } catch {
    return 'system';
  }
}

// Every change is written at once, `system` included; a storage failure is ignored.
export function writeTheme(storage: () => StorageLike | null, theme: Theme): void {
  try {
    storage()?.setItem(THEME_KEY, theme);
  } catch {
    // the choice still applies for this page
  }
}

export function resolveTheme(theme: Theme, systemDark: boolean): 'light' | 'dark' {
  return theme === 'system' ? (systemDark ? 'dark' : 'light') : theme;
}
