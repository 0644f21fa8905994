import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { installDragRegions } from './dragRegion';
import { installFakeHost, removeFakeHost } from './fakeHost';

let uninstall: () => void;
beforeAll(() => {
  uninstall = installDragRegions();
  document.body.innerHTML = `
    <main id="region" data-drag-region>
      <div id="inner-region" data-drag-region><img id="picture" alt="" /></div>
      <h1 id="title">Title <em id="inside-title">here</em></h1>
      <button id="button"><span id="inside-button">Go</span></button>
      <a id="link" href="#x">Link</a>
      <div id="role-button" role="button">Custom</div>
      <label id="label">Name <input id="input" /></label>
    </main>
    <section id="outside">Elsewhere</section>`;
});
afterAll(() => {
  uninstall();
  document.body.innerHTML = '';
});
afterEach(removeFakeHost);

function pressOn(id: string, button = 0): number {
  const host = installFakeHost();
  document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button }));
  return host.callsTo('window.start_dragging').length;
}

describe('drag regions', () => {
  it.each(['region', 'inner-region'])('start a window drag on a primary press on #%s', (id) => {
    expect(pressOn(id)).toBe(1);
  });

  it.each([
    'title',
    'inside-title',
    'picture',
    'button',
    'inside-button',
    'link',
    'role-button',
    'label',
    'input',
    'outside',
  ])('leave a press on #%s alone', (id) => {
    expect(pressOn(id)).toBe(0);
  });

  it.each([1, 2])('ignore button %i', (button) => {
    expect(pressOn('region', button)).toBe(0);
  });
});
