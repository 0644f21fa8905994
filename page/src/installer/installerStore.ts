import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { installerController, type InstallerController, type InstallerStep } from './controller';

export interface InstallerState {
  /** Mirror of the controller's step; only the controller's listener writes it. */
  step: InstallerStep;
  /** Where the product goes: shown to analytics and checked for free space. */
  installerPath: string;
}

export type InstallerStore = UseBoundStore<StoreApi<InstallerState>>;

export function createInstallerStore(controller: InstallerController): InstallerStore {
  const store = create<InstallerState>(() => ({
    step: 'none',
    installerPath: controller.defaultInstallerPath ?? '',
  }));
  controller.setOnInstallerStep((step) => store.setState({ step }));
  controller.setOnInited(() => store.setState({ installerPath: controller.defaultInstallerPath ?? '' }));
  return store;
}

export const installerStore: InstallerStore = createInstallerStore(installerController);

/** Steps during which the installer is at rest: the frame shows its header and lets the user quit. */
export function isAtRest(step: InstallerStep): boolean {
  return step === 'none' || step === 'installed';
}
