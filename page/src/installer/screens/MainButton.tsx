import { Button, type ButtonProps } from '@radix-ui/themes';

/**
 * A screen's main action, the large button a user presses to go on. It is
 * the screen's main control: the focus goes to it when the control that had
 * the focus is gone.
 */
export function MainButton(props: ButtonProps) {
  return <Button data-main-control size="3" style={{ minWidth: 160 }} {...props} />;
}
