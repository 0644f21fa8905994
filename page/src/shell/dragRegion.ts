import { invoke } from './bridge';

// A press on these keeps its own meaning even inside a drag region.
const interactive = 'button, a, input, select, textarea, label, [role="button"]';

/**
 * Makes every element marked data-drag-region move the window when pressed
 * with the primary button. One listener on the document covers elements added
 * later. Returns the function that removes it.
 */
export function installDragRegions(target: Document = document): () => void {
  const onMouseDown = (event: MouseEvent): void => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (event.target.closest('[data-drag-region]') === null) return;
    if (event.target.closest(interactive) !== null) return;
    invoke('window.start_dragging').catch((error: unknown) => console.error('window drag failed:', error));
  };
  target.addEventListener('mousedown', onMouseDown);
  return () => target.removeEventListener('mousedown', onMouseDown);
}
