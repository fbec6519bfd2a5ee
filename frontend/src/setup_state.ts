// Whether setup was complete when the configuration was last read, kept in the
// page's storage so that a later start shows the Overview at once instead of
// waiting for Skelda's first answer. The configuration stays the truth: the
// root corrects this with every GetConfig, and whoever sends the user back to
// the wizard forgets it first.

const kKey = 'skelda.setupComplete';

export function rememberedSetupComplete(): boolean | null {
  try {
    const value = localStorage.getItem(kKey);
    return value === null ? null : value === 'true';
  } catch {
    return null;
  }
}

export function rememberSetupComplete(complete: boolean): void {
  try {
    localStorage.setItem(kKey, String(complete));
  } catch {
    // Storage refused: the next start waits for the answer, as the first one does.
  }
}
