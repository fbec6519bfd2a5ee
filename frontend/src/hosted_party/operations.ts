// The party operations the screens call (Squad screen, notifications, the setup wizard's squad
// step): the client's calls plus what goes around them — the build's service configuration, the
// configuration saves, automatic connect at start, position publishing and waypoint actions.

import type { Config } from '../types';
import { HostedPartyClient, type WaypointAction } from './client';
import { displayNameLength, isValidHostedConfig, randomDisplayName } from './config';

export const kOperationTexts = {
  notConfigured: 'Online play is not configured in this build. Ask your host for the latest Skelda download. No player account is needed.',
  nameNotSaved: 'Your name changed online, but could not be saved on this PC. Retry Save before closing Skelda.',
  autoConnectTitle: 'Skelda service not connected',
  autoConnectFallback: 'Try reconnecting from Squad, or contact your host.',
  waypointTitle: 'Waypoint could not be shared',
} as const;

export interface OperationsBackend {
  getConfig(): Promise<Config>;
  saveConfig(config: Config): Promise<unknown>;
  getHostedPartyEndpoint(): Promise<{ url: string; publishableKey: string }>;
  getStatus(): Promise<{ currentNormalizedMap?: string; manualMapOverride?: string } | null>;
}

export interface Notify {
  (title: string, message: string): void;
}

interface ScreenshotResult {
  success?: boolean;
  positionData?: { x: number; y: number; z: number; rotation?: number; heading?: number; map?: string } | null;
}

const partySettingsOf = (config: Config): Config['partySettings'] => config.partySettings ?? { enabled: false };

export class HostedPartyOperations {
  private endpoint: { url: string; key: string } | null = null;

  constructor(readonly client: HostedPartyClient, private readonly backend: OperationsBackend) {}

  // The effective project URL and key (build settings, as the backend reports them).
  async serviceConfig(): Promise<{ url: string; key: string; configured: boolean }> {
    if (!this.endpoint) {
      const reported = await this.backend.getHostedPartyEndpoint();
      this.endpoint = { url: reported?.url ?? '', key: reported?.publishableKey ?? '' };
    }
    return { ...this.endpoint, configured: isValidHostedConfig(this.endpoint.url, this.endpoint.key) };
  }

  async status(): Promise<Record<string, unknown>> {
    const [service, config] = await Promise.all([this.serviceConfig(), this.backend.getConfig().catch(() => null)]);
    const name = config ? String(partySettingsOf(config).displayName ?? '') : '';
    return this.client.status(name, service.configured);
  }

  async connect(displayName: string): Promise<void> {
    const service = await this.serviceConfig();
    if (!service.configured) throw new Error(kOperationTexts.notConfigured);
    const config = await this.backend.getConfig();
    try {
      await this.client.connect(service, displayName, config.remoteId ?? '');
    } catch (error) {
      await this.client.disconnect().catch(() => {});
      throw error;
    }
    const latest = await this.backend.getConfig();
    const party = partySettingsOf(latest);
    await this.backend.saveConfig({
      ...latest,
      partySettings: {
        ...party,
        provider: 'supabase',
        supabaseUrl: this.client.config?.url ?? service.url,
        supabasePublishableKey: this.client.config?.key ?? service.key,
        displayName,
        friendCode: this.client.snapshot.profile?.friendCode || party.friendCode || '',
        enabled: true,
      },
    } as Config);
  }

  async disconnect(): Promise<void> {
    await this.client.disconnect();
    const config = await this.backend.getConfig();
    await this.backend.saveConfig({ ...config, partySettings: { ...partySettingsOf(config), enabled: false } } as Config);
  }

  async setDisplayName(name: string): Promise<void> {
    const trimmed = (name ?? '').trim();
    if (displayNameLength(trimmed) < 1 || displayNameLength(trimmed) > 16) {
      throw new Error('Choose a display name between 1 and 16 characters.');
    }
    await this.client.setDisplayName(trimmed);
    try {
      const config = await this.backend.getConfig();
      await this.backend.saveConfig({ ...config, partySettings: { ...partySettingsOf(config), displayName: trimmed } } as Config);
    } catch {
      throw new Error(kOperationTexts.nameNotSaved);
    }
  }

  // At start: connect when the build is configured and party features are on.
  async autoConnect(notify: Notify): Promise<void> {
    try {
      const service = await this.serviceConfig();
      const config = await this.backend.getConfig();
      const party = partySettingsOf(config);
      if (!service.configured || party.enabled !== true) return;
      const stored = typeof party.displayName === 'string' ? party.displayName.trim() : '';
      await this.connect(stored || randomDisplayName());
    } catch (error) {
      notify(kOperationTexts.autoConnectTitle,
        error instanceof Error && error.message ? error.message : kOperationTexts.autoConnectFallback);
    }
  }

  // integration:screenshotProcessed → the hosted party, when a map is known.
  async onScreenshotProcessed(result: ScreenshotResult): Promise<boolean> {
    const position = result?.positionData;
    if (!result?.success || !position) return false;
    if (!this.client.connected || !this.client.snapshot.party) return false;
    let map = '';
    try {
      const status = await this.backend.getStatus();
      map = status?.currentNormalizedMap || status?.manualMapOverride || '';
    } catch { /* fall back to the position's own map */ }
    map ||= position.map ?? '';
    if (!map) return false;
    const rotation = position.rotation ?? position.heading ?? 0;
    return this.client.publishPosition(map, position.x, position.y, position.z, rotation);
  }

  // overlay:waypointAction → the hosted party, always answered to the overlay.
  async onWaypointAction(action: WaypointAction, notify: Notify): Promise<void> {
    const failure = await this.client.handleWaypointAction(action);
    if (failure) notify(kOperationTexts.waypointTitle, failure);
  }
}
