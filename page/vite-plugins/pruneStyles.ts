import postcss, { type Root } from 'postcss';
import type { Plugin } from 'vite';

/*
 * The component kit ships one theme for every component, colour and screen
 * width; the page shows a dozen components in a window of fixed size. Every
 * megabyte of style rules costs the web process memory and style matching on
 * each change, so the built stylesheet keeps only what the page can use:
 *
 * - Rules of components the page never renders. A kit component puts its
 *   class names ("rt-Button", "rt-BaseDialogOverlay", ...) into the markup as
 *   literal text of the kit's scripts, so a component class that no script of
 *   the page names cannot appear on the page.
 * - Rules of breakpoint classes ("xs:rt-r-size-2", ...). The kit adds them
 *   only for a property given per screen width; the window has one size, and
 *   the page gives every property a single value.
 * - Custom properties nothing reads, and then those only they read, until
 *   none is left: a property is read when the stylesheet uses it in var() or a
 *   script names it (the kit sets some on elements).
 * - Animations that no value in the stylesheet and no script names.
 *
 * A rule with several selectors loses only the selectors that cannot match.
 */

const componentClass = /\.(rt-[A-Z][\w-]*)/g;
const breakpointClass = /\.(?:xs|sm|md|lg|xl)\\:/;

function dropUnusedSelectors(root: Root, scripts: string): void {
  const named = new Set(scripts.match(/rt-[A-Z][\w-]*/g));
  const canMatch = (selector: string) =>
    !breakpointClass.test(selector) &&
    [...selector.matchAll(componentClass)].every((match) => named.has(match[1]!));
  root.walkRules((rule) => {
    if (rule.parent?.type === 'atrule' && /keyframes$/i.test((rule.parent as postcss.AtRule).name)) return;
    const kept = rule.selectors.filter(canMatch);
    if (kept.length === 0) rule.remove();
    else if (kept.length < rule.selectors.length) rule.selectors = kept;
  });
}

function dropUnreadCustomProperties(root: Root, scripts: string): void {
  const namedByScripts = new Set(scripts.match(/--[\w-]+/g));
  for (;;) {
    const read = new Set(Array.from(root.toString().matchAll(/var\(\s*(--[\w-]+)/g), (match) => match[1]!));
    let dropped = 0;
    root.walkDecls(/^--/, (declaration) => {
      if (read.has(declaration.prop) || namedByScripts.has(declaration.prop)) return;
      declaration.remove();
      dropped += 1;
    });
    if (dropped === 0) return;
    removeEmptyContainers(root);
  }
}

function dropUnusedAnimations(root: Root, scripts: string): void {
  // Any word of any value may name one: the kit also picks animations through
  // custom properties ("--progress-indicator-indeterminate-animation-start").
  const named = new Set<string>();
  root.walkDecls((declaration) => {
    for (const word of declaration.value.split(/[\s,()]+/)) named.add(word);
  });
  root.walkAtRules(/keyframes$/i, (keyframes) => {
    if (!named.has(keyframes.params) && !scripts.includes(keyframes.params)) keyframes.remove();
  });
}

function removeEmptyContainers(root: Root): void {
  let removed: boolean;
  do {
    removed = false;
    root.walk((node) => {
      if ((node.type === 'rule' || node.type === 'atrule') && node.nodes !== undefined && node.nodes.length === 0) {
        node.remove();
        removed = true;
      }
    });
  } while (removed);
}

/** The stylesheet `css` without what cannot apply to a page made of `scripts`. */
export function pruneStyles(css: string, scripts: string): string {
  const root = postcss.parse(css);
  dropUnusedSelectors(root, scripts);
  removeEmptyContainers(root);
  dropUnreadCustomProperties(root, scripts);
  dropUnusedAnimations(root, scripts);
  removeEmptyContainers(root);
  return root.toString();
}

/** Prunes the page's one stylesheet against all of the page's scripts at the end of the build. */
export function pruneStylesheet(): Plugin {
  return {
    name: 'prune-stylesheet',
    apply: 'build',
    // After the kit's stylesheet and the page's own have been joined into one file.
    enforce: 'post',
    generateBundle(_options, bundle) {
      const files = Object.values(bundle);
      const scripts = files.map((file) => (file.type === 'chunk' ? file.code : '')).join('\n');
      for (const file of files) {
        if (file.type === 'asset' && file.fileName.endsWith('.css')) {
          file.source = pruneStyles(String(file.source), scripts);
        }
      }
    },
  };
}
