import { getVersion } from '../shell/app';
import { invoke } from '../shell/bridge';

/** The machine description of `get_system_info`; only the fields read by the page are typed. */
export interface SystemInfo {
  name?: string | null;
  os_version?: string | null;
  [field: string]: unknown;
}

export const MACHINE_UID_FALLBACK = '0000-0000-0000-0000';

/**
 * What the page knows of the machine and of itself, asked of the host once
 * where the answer cannot change: the events, the failure report, the disk
 * check and the test mode's dialog all read the same caches.
 */
export interface MachineFacts {
  /** The cached description unless `refresh`; a failure leaves the cache as it was. */
  loadSystemInfo(refresh?: boolean): Promise<SystemInfo>;
  /** The machine identifier, or the fallback, which is not cached so that the next call asks again. */
  loadMachineUid(): Promise<string>;
  /** The installer's own version, asked of the host on every call. */
  getInstallerVersion(): Promise<string>;
}

export function createMachineFacts(): MachineFacts {
  let systemInfo: SystemInfo | undefined;
  let machineUid = '';
  return {
    async loadSystemInfo(refresh = false) {
      if (!refresh && systemInfo !== undefined) return systemInfo;
      const info = await invoke<SystemInfo>('get_system_info');
      systemInfo = info;
      return info;
    },
    async loadMachineUid() {
      if (machineUid !== '') return machineUid;
      try {
        const uid = await invoke<unknown>('machine_uid');
        if (typeof uid === 'string' && uid !== '') {
          machineUid = uid;
          return uid;
        }
      } catch (error) {
        console.warn('machine_uid', error);
      }
      return MACHINE_UID_FALLBACK;
    },
    getInstallerVersion: getVersion,
  };
}

/** The page's one set of caches; empty until first asked, for the life of the page. */
export const machineFacts: MachineFacts = createMachineFacts();
