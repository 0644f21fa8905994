import { invoke } from './bridge';

/**
 * Makes a press with the primary button on an element marked data-drag-region
 * move the window. Only the marked element's own empty area counts: a press on
 * a control, a text or a picture inside it keeps its own meaning. One listener
 * on the document covers elements added later. Returns the function that
 * removes it.
 */
export function installDragRegions(target: Document = document): () => void {
  const onMouseDown = (event: MouseEvent): void => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    invoke('window.start_dragging').catch((error: unknown) => console.error('window drag failed:', error));
  };
  target.addEventListener('mousedown', onMouseDown);
  return () => target.removeEventListener('mousedown', onMouseDown);
}
