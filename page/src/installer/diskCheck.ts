import { machineFacts } from '../services/machineFacts';

/** 500 MB: room for the package and the unpacked product. */
export const MINIMUM_FREE_BYTES = 524288000;

interface DiskEntry {
  mount_point: unknown;
  available_space: unknown;
}

/**
 * Whether the volume holding `path` has `minimum` bytes free. The volume is the
 * first disk, in the order the machine lists them, whose mount point is a
 * prefix of the path, ignoring case; the first match wins, not the longest.
 * Any failure counts as "not enough".
 */
export async function assertDiskSize(path: string, minimum = MINIMUM_FREE_BYTES): Promise<boolean> {
  try {
    const info = await machineFacts.loadSystemInfo(true);
    const disks = info.disks as DiskEntry[];
    const target = path.toLowerCase();
    const disk = disks.find((entry) => target.startsWith(String(entry.mount_point).toLowerCase()));
    return disk !== undefined && Number(disk.available_space) >= minimum;
  } catch (error) {
    console.warn('assertDiskSize', error);
    return false;
  }
}
