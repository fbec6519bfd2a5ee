// What the address the page was opened with says: the bridge token and, in a browser's app
// mode, "frame=browser". The page's own navigation drops them from the address, so they are
// kept in session storage for the tab's later addresses and reloads. An address with the token
// is the one Skelda opened: it answers at once, and storage, whose first use waits for the
// browser, is written only after the first render.

const kKeys = { token: 'skelda.bridgeToken', frame: 'skelda.frame' } as const;
type Parameter = keyof typeof kKeys;

const address = new URLSearchParams(location.search);
const opened = address.has('token');

if (opened) {
  setTimeout(() => {
    try {
      for (const [name, key] of Object.entries(kKeys)) {
        const value = address.get(name);
        if (value) sessionStorage.setItem(key, value);
      }
    } catch {
      // Storage refused: a reload without the token cannot reach Skelda, as before it was kept.
    }
  }, 0);
}

// The parameter from the opening address, or as kept for this tab.
export function openingParameter(name: Parameter): string | null {
  if (opened) return address.get(name);
  try {
    return sessionStorage.getItem(kKeys[name]);
  } catch {
    return null;
  }
}
