import { invoke } from './bridge';

export function writeText(text: string): Promise<void> {
  return invoke('clipboard.write_text', { text });
}
