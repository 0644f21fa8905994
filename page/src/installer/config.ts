import { buildSettings } from '../buildSettings';

/** The page's one constant configuration record, read by every installer and service module. */
export interface PageConfig {
  readonly app_name: string;
  /** HTTPS origin of the feedback server, without a path. */
  readonly feedback_server: string;
  /** URL of the primary analytics backend; its path is "/parse". */
  readonly parse_server: string;
  /** Class name of the analytics objects. */
  readonly parse_event_name: string;
  /** Update server base URLs, tried first to last; no trailing slash. */
  readonly update_servers: readonly string[];
  /** Language codes offered to the user, in display order. */
  readonly languages: readonly string[];
}

function buildPageConfig(): PageConfig {
  return Object.freeze({
    app_name: 'Brindle Tune Forge',
    // The hosts are settings of the build, so a test or demo build can point
    // the page at local servers without editing source.
    feedback_server: buildSettings.feedbackServer,
    parse_server: buildSettings.parseServer,
    parse_event_name: 'TfgEvent',
    // The server list differs by operating system, so it goes through the
    // host's chooser (Windows value first). This build only targets macOS and
    // has one configured list, so both values come from the build's
    // updateServers setting.
    update_servers: Object.freeze([...window.byOs(buildSettings.updateServers, buildSettings.updateServers)]),
    languages: Object.freeze(['en', 'de', 'fr', 'hk', 'ja']),
  });
}

/** Built once when the script loads; constant afterwards. */
export const pageConfig: PageConfig = buildPageConfig();
