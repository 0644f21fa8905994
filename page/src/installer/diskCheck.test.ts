import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../shell/fakeHost';
import { assertDiskSize } from './diskCheck';

vi.mock('./config', () => ({
  pageConfig: {
    app_name: 'Brindle Tune Forge',
    update_servers: [],
    parse_server: 'http://127.0.0.1:9/parse',
    parse_event_name: 'TfgEvent',
  },
}));

afterEach(removeFakeHost);

const MB = 1024 * 1024;

function disk(mount_point: string, megabytes: number) {
  return { mount_point, available_space: megabytes * MB };
}

describe('the disk check', () => {
  it.each<[string, unknown, boolean]>([
    ['the root volume with 500 MB free', { disks: [disk('/', 500)] }, true],
    ['the root volume one byte short', { disks: [{ mount_point: '/', available_space: 500 * MB - 1 }] }, false],
    ['the first prefix wins, not the longest', { disks: [disk('/', 10), disk('/Applications', 900)] }, false],
    ['the mount point is compared without case', { disks: [disk('/APPLICATIONS', 600)] }, true],
    ['no mount point is a prefix', { disks: [disk('/Volumes/Data', 9000)] }, false],
    ['no disks in the answer', { name: 'host' }, false],
  ])('%s', async (_name, info, expected) => {
    installFakeHost((cmd) => (cmd === 'get_system_info' ? info : null));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await assertDiskSize('/Applications')).toBe(expected);
  });

  it('asks the machine every time and counts a failure as "not enough", with a warning', async () => {
    let free = 600;
    const host = installFakeHost(() => {
      if (free < 0) throw 'get_system_info failed';
      return { disks: [disk('/', free)] };
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await assertDiskSize('/Applications')).toBe(true);
    free = 100;
    expect(await assertDiskSize('/Applications')).toBe(false);
    free = -1;
    expect(await assertDiskSize('/Applications')).toBe(false);
    expect(host.callsTo('get_system_info')).toHaveLength(3);
    expect(warn).toHaveBeenCalledWith('assertDiskSize', 'get_system_info failed');
  });
});
