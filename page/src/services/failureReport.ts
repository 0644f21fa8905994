// Uploads the page log with the machine description to the feedback server
// when an installation fails, once per page load.
import { pageConfig } from '../installer/config';
import { BOUNDED_REQUEST_MS } from '../installer/network';
import { logs, withoutCapture } from './logCapture';
import { MACHINE_UID_FALLBACK, machineFacts, type MachineFacts, type SystemInfo } from './machineFacts';

export const FAIL_LOG_PATH = 'feedback/software/';
export const FAIL_LOG_DUMP_MARK = '[SEND_INSTALLER_FAIL_LOG]';

/** The nine form fields, in the order they are sent. */
export function failLogForm(parts: {
  machineUid: string;
  version: string;
  systemInfo: SystemInfo;
  lines: readonly string[];
}): URLSearchParams {
  const { machineUid, version, systemInfo, lines } = parts;
  const osVersion = typeof systemInfo.os_version === 'string' ? systemInfo.os_version : '';
  return new URLSearchParams([
    ['userID', machineUid === '' ? MACHINE_UID_FALLBACK : machineUid],
    ['product', pageConfig.app_name],
    ['event', 'installer'],
    ['content', `installer fail\n${lines[lines.length - 1] ?? ''}`],
    ['file', `${lines.join('\n')}\n${JSON.stringify(systemInfo)}`],
    ['version', version],
    ['os', 'mac'],
    ['os_version', osVersion],
    ['attachment', '[]'],
  ]);
}

export function failLogAddress(feedbackServer: string): string {
  return new URL(FAIL_LOG_PATH, feedbackServer).href;
}

export interface FailLogSender {
  (): Promise<void>;
  /** True once an upload has been started in this page load. */
  readonly sended: boolean;
}

/**
 * The first call uploads; every later call writes the whole log to the console
 * instead. That dump is kept out of the log itself (the log would otherwise
 * double with each failure); only a one-line note of it is logged.
 */
export function createFailLogSender(sources: MachineFacts): FailLogSender {
  let sended = false;
  const send = async (): Promise<void> => {
    if (sended) {
      const dump = `${FAIL_LOG_DUMP_MARK} ${logs.join('\n')}`;
      withoutCapture(() => console.log(dump));
      console.log(`${FAIL_LOG_DUMP_MARK} ${logs.length} lines written to the console`);
      return;
    }
    sended = true;
    let systemInfo: SystemInfo;
    let version: string;
    try {
      systemInfo = await sources.loadSystemInfo();
      version = await sources.getInstallerVersion();
    } catch (error) {
      // No upload; the guard stays set for the rest of this page load.
      console.warn('send fail log', error);
      return;
    }
    const machineUid = await sources.loadMachineUid().catch(() => MACHINE_UID_FALLBACK);
    const body = failLogForm({ machineUid, version, systemInfo, lines: logs });
    try {
      // The webview's own networking, not the shell's request facility; the
      // form body brings its own content type, and the answer is not read.
      await fetch(failLogAddress(pageConfig.feedback_server), {
        method: 'POST',
        body,
        signal: AbortSignal.timeout(BOUNDED_REQUEST_MS),
      });
    } catch {
      // A failed upload is neither retried nor shown.
    }
  };
  return Object.defineProperty(send, 'sended', { get: () => sended }) as FailLogSender;
}

/**
 * The page's failure upload: the first call in a page load uploads the log,
 * later calls dump it to the console. Callers do not wait for it.
 */
export const sendFailLog: FailLogSender = createFailLogSender(machineFacts);
