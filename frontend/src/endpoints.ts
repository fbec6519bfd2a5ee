// Outside addresses the pages show or open. They are build settings: the
// build passes VITE_TARKOV_TRACKER_URL (the same setting the backend uses).

export const tarkovTrackerUrl: string = import.meta.env.VITE_TARKOV_TRACKER_URL || 'https://tarkovtracker.io/api/v2';

// Where a user creates an API token: the service's settings page.
export const tarkovTrackerApiPage: string = (() => {
  try {
    return `${new URL(tarkovTrackerUrl).origin}/settings`;
  } catch {
    return 'https://tarkovtracker.io/settings';
  }
})();
