// Types for the parts of update-server.mjs that the page's tests import.
import type { Server } from 'node:http';

export declare const DEFAULT_BASE_PATH: string;
export declare const DEFAULT_HOST: string;
export declare const APP_NAME: string;
export declare const MANIFEST_NAME: string;
export declare const LAUNCH_REPORT_VARIABLE: string;

export interface RunningUpdateServer {
  server: Server;
  /** Base URL, no trailing slash. */
  url: string;
  close(): Promise<void>;
}

export interface Release {
  version: string;
  path: string;
  sha512: string;
}

export declare function normaliseBasePath(basePath: string): string;
export declare function resolveRequestPath(root: string, basePath: string, requestPath: string): string | null;
export declare function createUpdateServer(options: {
  root: string;
  basePath?: string;
  beforeFile?: (filePath: string) => Promise<void>;
}): Server;
export declare function startUpdateServer(options: {
  root: string;
  port?: number;
  host?: string;
  basePath?: string;
  beforeFile?: (filePath: string) => Promise<void>;
}): Promise<RunningUpdateServer>;
export declare function productScript(version: string): string;
export declare function parseLaunchReport(line: string): { path: string; version: string; startLang: string } | null;
export declare function packageName(version: string): string;
export declare function sha512Base64(filePath: string): Promise<string>;
export declare function makeRelease(root: string, version: string): Promise<Release>;
