/**
 * Where the keyboard focus goes when the page changes under it. Each screen
 * marks the control a user would press next (`data-main-control`); the
 * window's host hands the focus to whatever lies outside the page when Tab
 * runs off its end, and there is nothing there to see, so Tab wraps round.
 */

const MAIN_CONTROL = '[data-main-control]';

// The dialogs' focus guards are tabbable stand-ins at the document's edges;
// they only hand the focus on, so they are no stop of their own.
const candidates = 'a[href], button, input, select, textarea, [tabindex]:not([data-radix-focus-guard])';

function isShown(element: HTMLElement): boolean {
  return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
}

/** The elements Tab stops at, in document order. */
export function tabbableElements(root: ParentNode = document): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(candidates)).filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLButtonElement).disabled &&
      element.closest('[aria-hidden="true"], [inert]') === null &&
      isShown(element),
  );
}

/** Whether focus() on element would land there: it is in the page, enabled and shown. */
export function canTakeFocus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element !== document.body &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    isShown(element)
  );
}

/** Focuses the main control of the screen on display; false when it has none that can take the focus. */
export function focusMainControl(): boolean {
  const control = document.querySelector(MAIN_CONTROL);
  if (!canTakeFocus(control)) return false;
  control.focus();
  return true;
}

/**
 * Gives the main control the focus when nothing holds it: the control that
 * had it went with the screen or step it belonged to. Focus that is somewhere
 * (an open dialog) stays there.
 */
export function focusMainControlIfLost(): void {
  if (!canTakeFocus(document.activeElement)) focusMainControl();
}

/**
 * A Tab that would leave the page wraps round to its other end; with nothing
 * to stop at, the focus stays where it is. Tabs that something else handled
 * already (a dialog's own wrap, a menu) are left alone.
 */
export function keepTabInPage(event: KeyboardEvent): void {
  if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabbableElements();
  const active = document.activeElement;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (first === undefined || last === undefined) {
    event.preventDefault();
    return;
  }
  if (event.shiftKey && (active === first || active === null || active === document.body)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
