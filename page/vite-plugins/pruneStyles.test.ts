import postcss from 'postcss';
import { describe, expect, it } from 'vitest';
import { pruneStyles } from './pruneStyles';

/** Each rule of `css` as "selectors { declarations }", nested rules with their at-rule. */
function rules(css: string): string[] {
  const found: string[] = [];
  postcss.parse(css).walk((node) => {
    if (node.type === 'rule') {
      const within = node.parent?.type === 'atrule' ? `@${(node.parent as postcss.AtRule).name} ` : '';
      const declarations = node.nodes.map((declaration) => declaration.toString().trim()).join('; ');
      found.push(`${within}${node.selectors.join(', ')} { ${declarations} }`);
    }
  });
  return found;
}

describe('pruneStyles', () => {
  it('keeps the rules of components the scripts name and drops the others', () => {
    const css = `
      .rt-Button { color: red }
      .rt-Table { color: blue }
      .rt-Button.rt-variant-soft, .rt-Table.rt-variant-soft { color: green }
      .rt-Button:where(.rt-TableCell) { color: black }
      .plain, .rt-r-size-2 { margin: 0 }`;
    expect(rules(pruneStyles(css, 'className:"rt-Button"'))).toEqual([
      '.rt-Button { color: red }',
      '.rt-Button.rt-variant-soft { color: green }',
      '.plain, .rt-r-size-2 { margin: 0 }',
    ]);
  });

  it('drops breakpoint classes, also inside media queries, and the queries they leave empty', () => {
    const css = `
      .rt-r-size-1 { width: 1px }
      @media (min-width: 520px) { .xs\\:rt-r-size-1 { width: 1px } .rt-Button { width: 2px } }
      @media (min-width: 768px) { .sm\\:rt-r-size-1, .md\\:rt-r-size-1 { width: 1px } }`;
    expect(rules(pruneStyles(css, '"rt-Button"'))).toEqual([
      '.rt-r-size-1 { width: 1px }',
      '@media .rt-Button { width: 2px }',
    ]);
  });

  it('drops custom properties nobody reads, then those only they read, and keeps what scripts set', () => {
    const css = `
      :root { --used: 1px; --unused: var(--only-for-unused); --only-for-unused: 2px; --set-by-script: 3px; --chain: var(--link) }
      :root { --link: 4px }
      .rt-Button { width: var(--used); height: var(--chain) }
      .rt-Table { width: var(--table-only) }
      :root { --table-only: 5px }`;
    expect(rules(pruneStyles(css, '"rt-Button" style["--set-by-script"]'))).toEqual([
      ':root { --used: 1px; --set-by-script: 3px; --chain: var(--link) }',
      ':root { --link: 4px }',
      '.rt-Button { width: var(--used); height: var(--chain) }',
    ]);
  });

  it('keeps the animations that a kept rule, a custom property it reads or a script names', () => {
    const css = `
      @keyframes rt-fade-in { from { opacity: 0 } }
      @keyframes rt-slide { from { opacity: 0 } }
      @keyframes rt-soft-pulse { from { opacity: 0 } }
      @keyframes rt-table-pulse { from { opacity: 0 } }
      @keyframes spin { from { opacity: 0 } }
      .rt-Button { animation: rt-fade-in 200ms, rt-slide 1s; animation-name: var(--pulse) }
      .rt-Button.rt-variant-soft { --pulse: rt-soft-pulse }
      .rt-Table { animation-name: rt-table-pulse }`;
    const kept = postcss.parse(pruneStyles(css, '"rt-Button" el.style.animationName = "spin"'));
    const names: string[] = [];
    kept.walkAtRules('keyframes', (keyframes) => void names.push(keyframes.params));
    expect(names).toEqual(['rt-fade-in', 'rt-slide', 'rt-soft-pulse', 'spin']);
  });
});
