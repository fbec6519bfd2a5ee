// Outside addresses the pages show or open. They are build settings: the
// build passes them as VITE_ variables.

export const tarkovTrackerUrl: string = import.meta.env.VITE_TARKOV_TRACKER_URL || 'https://tarkovtracker.io/api/v2';

// The web map's site (VITE_WEBMAP_SITE_URL, the same setting the backend uses).
export const webmapSiteUrl: string = import.meta.env.VITE_WEBMAP_SITE_URL || 'https://webmap.invalid';

// The game's official website.
export const tarkovWebsiteUrl = 'https://www.escapefromtarkov.com/';

// Where a user creates an API token: the service's settings page.
export const tarkovTrackerApiPage: string = (() => {
  try {
    return `${new URL(tarkovTrackerUrl).origin}/settings`;
  } catch {
    return 'https://tarkovtracker.io/settings';
  }
})();
