import { invoke } from './bridge';

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title: string;
  message: string;
  kind: DialogKind;
  okLabel?: string;
}

export interface ConfirmDialogOptions extends MessageDialogOptions {
  cancelLabel?: string;
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
}

export function message(options: MessageDialogOptions): Promise<void> {
  return invoke('dialog.message', options);
}

/** Resolves true when the user chose the OK button. */
export function ask(options: ConfirmDialogOptions): Promise<boolean> {
  return invoke('dialog.ask', options);
}

/** Resolves true when the user chose the OK button. */
export function confirm(options: ConfirmDialogOptions): Promise<boolean> {
  return invoke('dialog.confirm', options);
}

/** Resolves null when the user cancelled. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('dialog.open', options);
}

/** Resolves null when the user cancelled. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('dialog.save', options);
}
