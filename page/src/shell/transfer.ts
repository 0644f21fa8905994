import { Channel, invoke } from './bridge';

export interface TransferProgress {
  progress: number;
  total: number;
}

export type ProgressHandler = (progress: TransferProgress) => void;

async function transfer<T>(
  cmd: string,
  url: string,
  filePath: string,
  onProgress: ProgressHandler | undefined,
  headers: Record<string, string>,
): Promise<T> {
  const channel = new Channel<TransferProgress>(onProgress);
  try {
    return await invoke<T>(cmd, { url, filePath, headers, onProgress: channel });
  } finally {
    channel.close();
  }
}

/** Downloads url into the file at filePath. */
export function download(
  url: string,
  filePath: string,
  onProgress?: ProgressHandler,
  headers: Record<string, string> = {},
): Promise<void> {
  return transfer('transfer.download', url, filePath, onProgress, headers);
}

/** Uploads the file at filePath to url; resolves with the response body. */
export function upload(
  url: string,
  filePath: string,
  onProgress?: ProgressHandler,
  headers: Record<string, string> = {},
): Promise<string> {
  return transfer('transfer.upload', url, filePath, onProgress, headers);
}
