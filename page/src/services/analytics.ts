import Parse from 'parse';
import { BOUNDED_REQUEST_MS, requestWithFallback } from '../installer/network';
import type { MachineFacts } from './machineFacts';
import { installParseTransport } from './parseTransport';

export type EventExtras = Record<string, unknown>;

/** A built, unsaved analytics event. */
export type AnalyticsEvent = Parse.Object;

/** Longest extra text sent, in UTF-16 code units. */
export const EXTRA_TEXT_LIMIT = 900;
export const ERROR_REPORT_PATH = '/parse/error/';

/** Events that report the update-server fail-over itself. */
const FAIL_OVER_EVENTS: ReadonlySet<string> = new Set(['ServerRequestFailed', 'UseSpareServerRequestSuccess']);

/** What the events read of the installation: the installer controller. */
export interface InstallationSource {
  /** The release manifest, once one has been read. */
  readonly info: { version?: unknown } | undefined;
  /** Reads the release manifest from the update servers now. */
  fetchInfo(): Promise<{ version?: unknown }>;
  /** The local clock corrected by the server's, in milliseconds since the epoch. */
  readonly safeDate: number;
}

/** Everything the analytics client works from; the bootstrap gathers it. */
export interface AnalyticsSettings {
  /** The backend's application id; no client key is used. */
  appId: string;
  /** The class of the stored objects. */
  eventClass: string;
  primaryServer: string;
  spareServer: string;
  /** The product's name, as every event and error report carries it. */
  appName: string;
  /** Receives the error report of an event that no server took. */
  feedbackServer: string;
  /** The code of the language in force when an event is built. */
  language: () => string;
  installation: InstallationSource;
  machine: MachineFacts;
}

function nonEmptyText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function isEmptyExtra(value: unknown): boolean {
  return value === undefined || value === null || value === '' || value === 0 || value === false || Number.isNaN(value);
}

/**
 * A fail-over event about the manifest fetch must not fetch the manifest
 * again: that fetch would fail over the same servers and report once more,
 * without end while the servers stay unreachable. Such events carry the
 * loaded manifest's version, or "" when none is loaded yet.
 */
function reportsManifestFetch(eventName: string, extras: EventExtras): boolean {
  return FAIL_OVER_EVENTS.has(eventName) && extras.eventInfo1 === 'fetch_info';
}

/** "ParseError: CODE MESSAGE" for failures of the analytics client, the error's text otherwise. */
export function failureText(error: unknown): string {
  if (error instanceof Parse.Error) return `ParseError: ${error.code} ${error.message}`;
  return String(error);
}

function eventFields(event: AnalyticsEvent): Record<string, string> {
  const fields: Record<string, string> = {};
  for (const [field, value] of Object.entries(event.attributes as Record<string, unknown>)) {
    if (typeof value === 'string') fields[field] = value;
  }
  return fields;
}

/**
 * The page's analytics client. The SDK underneath keeps its settings
 * globally, so there is one of these per page: the bootstrap makes it, and
 * making it sets the SDK up.
 */
export class Analytics {
  private readonly eventClass: new () => Parse.Object;
  /** The primary until one failure moves the page to the spare, for good. */
  private server: string;
  // Events are built one after another in the order they were sent, so their
  // eventTime follows that order even when the first ones wait for the caches.
  private lastBuild: Promise<unknown> = Promise.resolve();

  constructor(private readonly settings: AnalyticsSettings) {
    // No client key is used.
    Parse.initialize(settings.appId, undefined as unknown as string);
    installParseTransport();
    this.eventClass = Parse.Object.extend(settings.eventClass) as new () => Parse.Object;
    this.server = settings.primaryServer;
    Parse.serverURL = this.server;
  }

  /** The analytics server in use now. */
  currentAnalyticsServer(): string {
    return this.server;
  }

  /**
   * Reports an event without ever failing; published as `window.sendParse`.
   * Bound, so that it can be handed around on its own.
   */
  readonly sendParse = (eventName: string, extras: EventExtras = {}): Promise<void> =>
    this.send(eventName, extras, this.eventVersionSource(eventName, extras));

  /** Makes `sendParse` the page global; the bootstrap's first step. */
  publishSendParse(): void {
    window.sendParse = this.sendParse;
  }

  /**
   * A new, unsaved event. `version` supplies the product version; by default
   * the event's own source, which fetches the manifest when none is loaded.
   */
  async buildEvent(
    eventName: string,
    extras: EventExtras = {},
    version = this.eventVersionSource(eventName, extras),
  ): Promise<AnalyticsEvent> {
    const fields = await this.buildEventFields(eventName, extras, version);
    const event = new this.eventClass();
    for (const [field, value] of fields) event.set(field, value);
    return event;
  }

  async reportEventError(event: AnalyticsEvent, error: string): Promise<void> {
    const { machine, appName, feedbackServer } = this.settings;
    try {
      const systemInfo = await machine.loadSystemInfo();
      const installerVersion = await machine.getInstallerVersion();
      const fields = eventFields(event);
      const report: Record<string, string> = {
        data: JSON.stringify(fields),
        error,
        userID: fields.userID ?? '',
        os: window.os,
      };
      if (typeof systemInfo.os_version === 'string') report.os_version = systemInfo.os_version;
      Object.assign(report, {
        product: appName,
        version: this.reportVersion(),
        installerVersion,
        event: fields.event ?? '',
      });
      await requestWithFallback(feedbackServer + ERROR_REPORT_PATH, {
        method: 'POST',
        body: JSON.stringify(report),
        timeout: BOUNDED_REQUEST_MS,
      });
    } catch {
      // The report is best effort; its failure is ignored.
    }
  }

  // The SDK reads its server setting when a request starts, so a request under
  // way keeps the server it began with.
  private moveToSpare(): void {
    this.server = this.settings.spareServer;
    Parse.serverURL = this.server;
  }

  /** The ISO 8601 UTC form with milliseconds, e.g. 2026-03-01T09:15:02.345Z. */
  private eventTime(): string {
    return new Date(this.settings.installation.safeDate).toISOString();
  }

  /**
   * The product version an event carries: the loaded manifest's, else what one
   * fetch of it gives, else "". An event whose manifest cannot be had is still
   * worth sending: with the update servers down it may be the only trace of the
   * trouble, as an "InstallFail" at the "info" step is. Each event fetches the
   * manifest at most once, however often it is built.
   */
  private eventVersionSource(eventName: string, extras: EventExtras): () => Promise<string> {
    const { installation } = this.settings;
    let fetched: Promise<string> | undefined;
    return () => {
      const loaded = installation.info;
      if (loaded !== undefined) return Promise.resolve(nonEmptyText(loaded.version));
      if (reportsManifestFetch(eventName, extras)) return Promise.resolve('');
      fetched ??= installation.fetchInfo().then(
        (manifest) => nonEmptyText(manifest.version),
        (error: unknown) => {
          console.warn('event manifest', error);
          return '';
        },
      );
      return fetched;
    };
  }

  /** Field name and text, in the order in which they go out. */
  private async buildEventFields(
    eventName: string,
    extras: EventExtras,
    version: () => Promise<string>,
  ): Promise<[string, string][]> {
    const { machine, appName, language } = this.settings;
    const systemInfo = await machine.loadSystemInfo();
    const installerVersion = await machine.getInstallerVersion();
    const userID = await machine.loadMachineUid();
    const productVersion = await version();
    const fields = new Map<string, string>([
      ['event', eventName],
      ['name', appName],
      ['os', window.os],
      ['osVersion', nonEmptyText(systemInfo.os_version)],
      ['version', productVersion],
      ['installerVersion', installerVersion],
      ['userID', userID],
      ['language', language()],
      ['device', nonEmptyText(systemInfo.name) || 'unknown'],
      ['eventTime', this.eventTime()],
    ]);
    for (const [field, value] of Object.entries(extras)) {
      if (isEmptyExtra(value)) continue;
      const text = typeof value === 'string' ? value : String(value);
      // A standard field of the same name keeps its place and takes the new value.
      fields.set(field, text.length > EXTRA_TEXT_LIMIT ? text.slice(0, EXTRA_TEXT_LIMIT) : text);
    }
    return [...fields];
  }

  private reportVersion(): string {
    const loaded = this.settings.installation.info;
    if (loaded !== undefined) return nonEmptyText(loaded.version);
    const appVersion = (window as { appVersion?: unknown }).appVersion;
    return typeof appVersion === 'string' ? appVersion : '';
  }

  private buildInOrder(
    eventName: string,
    extras: EventExtras,
    version: () => Promise<string>,
  ): Promise<AnalyticsEvent> {
    const build = this.lastBuild.then(() => this.buildEvent(eventName, extras, version));
    this.lastBuild = build.catch(() => undefined);
    return build;
  }

  private async send(eventName: string, extras: EventExtras, version: () => Promise<string>): Promise<void> {
    let event: AnalyticsEvent | undefined;
    try {
      event = await this.buildInOrder(eventName, extras, version);
      await event.save();
    } catch (error) {
      if (this.server !== this.settings.spareServer) {
        this.moveToSpare();
        // A fresh build (fresh eventTime) with the same version source, so the
        // manifest is not fetched a second time for this event.
        return this.send(eventName, extras, version);
      }
      if (event !== undefined) void this.reportEventError(event, failureText(error));
    }
  }
}
