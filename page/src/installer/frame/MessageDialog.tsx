import { AlertDialog, Box, Button, Flex, IconButton, type ButtonProps } from '@radix-ui/themes';
import { Cross2Icon } from '@radix-ui/react-icons';
import { useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { canTakeFocus, focusMainControl } from './focus';
import './frame.css';

export interface DialogButton {
  label: string;
  action?: () => void;
  variant?: ButtonProps['variant'];
  color?: ButtonProps['color'];
  disabled?: boolean;
}

export interface MessageDialogProps {
  open: boolean;
  /** Called with false when the dialog asks to close; without it the dialog cannot be dismissed. */
  onOpenChange?: (open: boolean) => void;
  title: string;
  message: ReactNode;
  icon?: ReactNode;
  /** Shows the close cross in the title row. */
  close?: boolean;
  center?: DialogButton;
  right?: DialogButton;
  /** The button that has the focus when the dialog opens, so that Return presses it. */
  initialFocus: 'center' | 'right';
  testId?: string;
}

/** The page's one alert dialog: title row, icon and message, up to two buttons at the bottom right. */
export function MessageDialog(props: MessageDialogProps) {
  // A new dialog for each opening: one that opens again while the last one
  // still fades out would otherwise be that same element, which neither
  // takes the focus again nor is announced as a new alert.
  return <DialogOpening key={useOpeningCount(props.open)} {...props} />;
}

/** One opening of the dialog, from its fade-in to the end of its fade-out. */
function DialogOpening({
  open,
  onOpenChange,
  title,
  message,
  icon,
  close,
  center,
  right,
  initialFocus,
  testId,
}: MessageDialogProps) {
  const { t } = useTranslation();
  const initialButton = useRef<HTMLButtonElement>(null);
  // What had the focus before the dialog took it; it gets it back on closing
  // unless it has gone meanwhile (a screen replaced, a step's bar renewed).
  const focusBefore = useRef<Element | null>(null);
  const requestClose = () => onOpenChange?.(false);
  const renderButton = (button: DialogButton | undefined, position: 'center' | 'right') =>
    button && (
      <Button
        ref={position === initialFocus ? initialButton : undefined}
        data-testid={`dialog-${position}`}
        className="message-dialog-button"
        variant={button.variant ?? 'solid'}
        color={button.color}
        disabled={button.disabled}
        onClick={() => {
          button.action?.();
          requestClose();
        }}
      >
        {button.label}
      </Button>
    );

  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => onOpenChange?.(next)}>
      <AlertDialog.Content
        data-testid={testId}
        className="message-dialog"
        width="460px"
        maxWidth="460px"
        minHeight="200px"
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          focusBefore.current = document.activeElement;
          initialButton.current?.focus();
        }}
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          const before = focusBefore.current;
          focusBefore.current = null;
          // This runs once the dialog is gone; focus that is somewhere by
          // then (in a dialog opened since) stays there.
          if (canTakeFocus(document.activeElement)) return;
          if (canTakeFocus(before)) before.focus();
          else focusMainControl();
        }}
      >
        <Flex className="message-dialog-title" align="center" justify="between">
          <AlertDialog.Title size="2" mb="0">
            {title}
          </AlertDialog.Title>
          {close && (
            <IconButton
              data-testid="dialog-close"
              size="1"
              radius="full"
              variant="ghost"
              color="gray"
              aria-label={t('cancel')}
              onClick={requestClose}
            >
              <Cross2Icon />
            </IconButton>
          )}
        </Flex>
        <Flex className="message-dialog-body" gap="3" align="start">
          {icon && <Box flexShrink="0">{icon}</Box>}
          <AlertDialog.Description size="2">{message}</AlertDialog.Description>
        </Flex>
        <Flex className="message-dialog-buttons" gap="3" justify="end">
          {renderButton(center, 'center')}
          {renderButton(right, 'right')}
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}

/** How many times `open` has turned true. */
function useOpeningCount(open: boolean): number {
  const [seen, setSeen] = useState({ open, openings: 0 });
  if (seen.open !== open) {
    const next = { open, openings: open ? seen.openings + 1 : seen.openings };
    setSeen(next);
    return next.openings;
  }
  return seen.openings;
}

/** A red disc with the exclamation mark cut out of it. */
export function WarningIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path
        fill="#FF4A32"
        fillRule="evenodd"
        d="M12 0a12 12 0 1 1 0 24a12 12 0 1 1 0-24zM10.6 5.5h2.8l-.5 9h-1.8zM12 16.2a1.6 1.6 0 1 1 0 3.2a1.6 1.6 0 1 1 0-3.2z"
      />
    </svg>
  );
}
