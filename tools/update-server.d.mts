// Types for the parts of update-server.mjs that the page's tests import.
import type { IncomingMessage, Server } from 'node:http';

export declare const DEFAULT_BASE_PATH: string;
export declare const DEFAULT_HOST: string;
export declare const APP_NAME: string;
export declare const MANIFEST_NAME: string;
export declare const LAUNCH_REPORT_VARIABLE: string;

/** One request as the server got it; range and ifRange are the header texts. */
export interface LoggedRequest {
  method: string;
  /** The request target as sent, base path and query included. */
  path: string;
  range: string | null;
  ifRange: string | null;
  /** null until the server has decided its answer (for instance while beforeFile holds it). */
  status: number | null;
  /** Bytes of the file the answer's body carries, up to a cut; null for answers that carry none. */
  sent: number | null;
}

export interface ServeOptions {
  root: string;
  basePath?: string;
  beforeFile?: (filePath: string) => Promise<void>;
  /** false: Range headers are ignored and every file is sent whole (default true). */
  ranges?: boolean;
  /**
   * Asked for each GET that sends a file's bytes: an absolute file position at
   * which the body stops and the connection is dropped, while the headers still
   * declare the whole length. A position before the body's first byte or past
   * its last cuts nothing.
   */
  cutBody?: (filePath: string, request: IncomingMessage) => number | null | undefined;
  /** Called once per request when its status is decided. */
  onAnswer?: (entry: LoggedRequest) => void;
}

export interface RunningUpdateServer {
  server: Server;
  /** Base URL, no trailing slash. */
  url: string;
  /** Every request so far, in arrival order. */
  requests: LoggedRequest[];
  close(): Promise<void>;
}

export interface Release {
  version: string;
  path: string;
  sha512: string;
}

export declare function normaliseBasePath(basePath: string): string;
export declare function resolveRequestPath(root: string, basePath: string, requestPath: string): string | null;
export declare function createUpdateServer(
  options: ServeOptions & {
    /** Each request is appended here on arrival. */
    requests?: LoggedRequest[];
  },
): Server;
export declare function startUpdateServer(options: ServeOptions & { port?: number; host?: string }): Promise<RunningUpdateServer>;
export declare function productScript(version: string): string;
export declare function parseLaunchReport(line: string): { path: string; version: string; startLang: string } | null;
export declare function packageName(version: string): string;
export declare function sha512Base64(filePath: string): Promise<string>;
export declare function makeRelease(root: string, version: string): Promise<Release>;
