// Types for the parts of feedback-server.mjs that the page's tests import.
import type { IncomingHttpHeaders, Server } from 'node:http';

export declare const DEFAULT_HOST: string;
export declare const REQUESTS_PATH: string;
export declare const FAIL_LOG_PATH: string;
export declare const CRASH_REPORT_PATH: string;
export declare const ERROR_REPORT_PATH: string;
export declare const MAX_BODY_BYTES: number;

export interface RecordedRequest {
  method: string;
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
  truncated: boolean;
  /** Form fields as [name, value] pairs, a JSON value, multipart parts, or null. */
  decoded: unknown;
}

export interface RunningFeedbackServer {
  server: Server;
  requests: RecordedRequest[];
  /** Base URL, no trailing slash. */
  url: string;
  clear(): void;
  /** true: take every request and never answer it, as a stalled server; false: end the held ones and answer again. */
  hold(on: boolean): void;
  /** How many requests are held unanswered now. */
  readonly held: number;
  close(): Promise<void>;
}

export declare function decodeBody(contentType: string | undefined, body: Buffer): unknown;
export declare function startFeedbackServer(options?: { port?: number; host?: string }): Promise<RunningFeedbackServer>;
export declare function parseArgs(argv: string[]): { port: number; host: string };
