import Parse from 'parse';
import { buildSettings } from '../buildSettings';
import { getVersion } from '../shell/app';
import { invoke } from '../shell/bridge';
import { pageConfig } from '../installer/config';
import { installerController } from '../installer/controller';
import { BOUNDED_REQUEST_MS, requestWithFallback } from '../installer/network';
import { installParseTransport } from './parseTransport';

/** The machine description of `get_system_info`; only the fields read here are typed. */
export interface SystemInfo {
  name?: string | null;
  os_version?: string | null;
  [field: string]: unknown;
}

export type EventExtras = Record<string, unknown>;

/** A built, unsaved analytics event. */
export type AnalyticsEvent = Parse.Object;

export const MACHINE_UID_FALLBACK = '0000-0000-0000-0000';
/** Longest extra text sent, in UTF-16 code units. */
export const EXTRA_TEXT_LIMIT = 900;
export const ERROR_REPORT_PATH = '/parse/error/';

/** Events that report the update-server fail-over itself. */
const FAIL_OVER_EVENTS: ReadonlySet<string> = new Set(['ServerRequestFailed', 'UseSpareServerRequestSuccess']);

const primaryServer = pageConfig.parse_server;
const spareServer = buildSettings.parseSpareServer;

// Set up once while the script loads, before the bootstrap can report anything.
// No client key is used.
Parse.initialize(buildSettings.parseAppId, undefined as unknown as string);
Parse.serverURL = primaryServer;
installParseTransport();
const EventClass = Parse.Object.extend(pageConfig.parse_event_name) as new () => Parse.Object;

let currentServer = primaryServer;
let systemInfoCache: SystemInfo | undefined;
let machineUidCache = '';
let languageSource: () => string = () => localStorage.getItem('lang') || 'en';

/** The analytics server in use now: the primary until one failure moves the page to the spare. */
export function currentAnalyticsServer(): string {
  return currentServer;
}

/** Lets the localisation module supply the current language code. */
export function setLanguageSource(source: () => string): void {
  languageSource = source;
}

export async function loadSystemInfo(refresh = false): Promise<SystemInfo> {
  if (!refresh && systemInfoCache !== undefined) return systemInfoCache;
  const info = await invoke<SystemInfo>('get_system_info');
  systemInfoCache = info;
  return info;
}

export async function loadMachineUid(): Promise<string> {
  if (machineUidCache !== '') return machineUidCache;
  try {
    const uid = await invoke<unknown>('machine_uid');
    if (typeof uid === 'string' && uid !== '') {
      machineUidCache = uid;
      return uid;
    }
  } catch (error) {
    console.warn('machine_uid', error);
  }
  // Not cached: the next call asks the native side again.
  return MACHINE_UID_FALLBACK;
}

export function getInstallerVersion(): Promise<string> {
  return getVersion();
}

function nonEmptyText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function isEmptyExtra(value: unknown): boolean {
  return value === undefined || value === null || value === '' || value === 0 || value === false || Number.isNaN(value);
}

/** The ISO 8601 UTC form with milliseconds, e.g. 2026-03-01T09:15:02.345Z. */
function eventTime(): string {
  return new Date(installerController.safeDate).toISOString();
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

/**
 * The product version an event carries: the loaded manifest's, else what one
 * fetch of it gives, else "". An event whose manifest cannot be had is still
 * worth sending: with the update servers down it may be the only trace of the
 * trouble, as an "InstallFail" at the "info" step is. Each event fetches the
 * manifest at most once, however often it is built.
 */
function eventVersionSource(eventName: string, extras: EventExtras): () => Promise<string> {
  let fetched: Promise<string> | undefined;
  return () => {
    const loaded = installerController.info;
    if (loaded !== undefined) return Promise.resolve(nonEmptyText(loaded.version));
    if (reportsManifestFetch(eventName, extras)) return Promise.resolve('');
    fetched ??= installerController.fetchInfo().then(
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
async function buildEventFields(
  eventName: string,
  extras: EventExtras,
  version: () => Promise<string>,
): Promise<[string, string][]> {
  const systemInfo = await loadSystemInfo();
  const installerVersion = await getInstallerVersion();
  const userID = await loadMachineUid();
  const productVersion = await version();
  const fields = new Map<string, string>([
    ['event', eventName],
    ['name', pageConfig.app_name],
    ['os', window.os],
    ['osVersion', nonEmptyText(systemInfo.os_version)],
    ['version', productVersion],
    ['installerVersion', installerVersion],
    ['userID', userID],
    ['language', languageSource()],
    ['device', nonEmptyText(systemInfo.name) || 'unknown'],
    ['eventTime', eventTime()],
  ]);
  for (const [field, value] of Object.entries(extras)) {
    if (isEmptyExtra(value)) continue;
    const text = typeof value === 'string' ? value : String(value);
    // A standard field of the same name keeps its place and takes the new value.
    fields.set(field, text.length > EXTRA_TEXT_LIMIT ? text.slice(0, EXTRA_TEXT_LIMIT) : text);
  }
  return [...fields];
}

/**
 * A new, unsaved event. `version` supplies the product version; by default
 * the event's own source, which fetches the manifest when none is loaded.
 */
export async function buildEvent(
  eventName: string,
  extras: EventExtras = {},
  version = eventVersionSource(eventName, extras),
): Promise<AnalyticsEvent> {
  const fields = await buildEventFields(eventName, extras, version);
  const event = new EventClass();
  for (const [field, value] of fields) event.set(field, value);
  return event;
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

function reportVersion(): string {
  const loaded = installerController.info;
  if (loaded !== undefined) return nonEmptyText(loaded.version);
  const appVersion = (window as { appVersion?: unknown }).appVersion;
  return typeof appVersion === 'string' ? appVersion : '';
}

export async function reportEventError(event: AnalyticsEvent, error: string): Promise<void> {
  try {
    const systemInfo = await loadSystemInfo();
    const installerVersion = await getInstallerVersion();
    const fields = eventFields(event);
    const report: Record<string, string> = {
      data: JSON.stringify(fields),
      error,
      userID: fields.userID ?? '',
      os: window.os,
    };
    if (typeof systemInfo.os_version === 'string') report.os_version = systemInfo.os_version;
    Object.assign(report, {
      product: pageConfig.app_name,
      version: reportVersion(),
      installerVersion,
      event: fields.event ?? '',
    });
    await requestWithFallback(pageConfig.feedback_server + ERROR_REPORT_PATH, {
      method: 'POST',
      body: JSON.stringify(report),
      timeout: BOUNDED_REQUEST_MS,
    });
  } catch {
    // The report is best effort; its failure is ignored.
  }
}

async function saveOn(server: string, event: AnalyticsEvent): Promise<void> {
  // The SDK reads the server when the request starts, so a request under way
  // keeps the server it began with when the shared setting changes.
  Parse.serverURL = server;
  await event.save();
}

// Events are built one after another in the order they were sent, so their
// eventTime follows that order even when the first ones wait for the caches.
let lastBuild: Promise<unknown> = Promise.resolve();

function buildInOrder(eventName: string, extras: EventExtras, version: () => Promise<string>): Promise<AnalyticsEvent> {
  const build = lastBuild.then(() => buildEvent(eventName, extras, version));
  lastBuild = build.catch(() => undefined);
  return build;
}

async function send(eventName: string, extras: EventExtras, version: () => Promise<string>): Promise<void> {
  let event: AnalyticsEvent | undefined;
  try {
    event = await buildInOrder(eventName, extras, version);
    await saveOn(currentServer, event);
  } catch (error) {
    if (currentServer !== spareServer) {
      currentServer = spareServer;
      // A fresh build (fresh eventTime) with the same version source, so the
      // manifest is not fetched a second time for this event.
      return send(eventName, extras, version);
    }
    if (event !== undefined) void reportEventError(event, failureText(error));
  }
}

export function sendParse(eventName: string, extras: EventExtras = {}): Promise<void> {
  return send(eventName, extras, eventVersionSource(eventName, extras));
}

/** Makes `sendParse` the page global; the bootstrap's first step. */
export function publishSendParse(): void {
  window.sendParse = sendParse;
}
