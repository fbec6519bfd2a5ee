// Clipboard text for the pages: the desktop window's clipboard when the page
// runs there, else the browser's own (headless mode, a plain browser).

import { api } from './backend';

export async function writeClipboardText(text: string): Promise<void> {
  try {
    await api.clipboardSetText(text);
  } catch {
    await navigator.clipboard.writeText(text);
  }
}

export async function readClipboardText(): Promise<string> {
  try {
    return await api.clipboardGetText();
  } catch {
    return navigator.clipboard.readText();
  }
}
