export interface BuildSettings {
  appIdentifier: string;
  /** First to last: the order in which they are tried. */
  updateServers: string[];
  feedbackServer: string;
  parseServer: string;
  parseSpareServer: string;
  parseAppId: string;
  /** A public site outside the product's own servers, asked only for its clock. */
  timeServer: string;
  websites: {
    international: string;
    german: string;
    french: string;
    japanese: string;
  };
  /** Empty except in start-up benchmark builds, which time the first frame by it. */
  firstFramePing: string;
  /** The build carries release keys: every release manifest must be signed by one of them. */
  releaseSigned: boolean;
}

export const buildSettings: Readonly<BuildSettings> = __BUILD_SETTINGS__;
