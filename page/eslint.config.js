import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';
import { importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'tests/screens/artifacts/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx,js,mjs}'],
    plugins: { 'import-x': importX },
    languageOptions: { globals: { ...globals.browser } },
    settings: {
      // Without these the import rules skip TypeScript modules and see no cycle.
      'import-x/extensions': ['.ts', '.tsx', '.js', '.mjs'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createTypeScriptImportResolver()],
    },
    rules: {
      // A cycle makes the order in which modules load decide what a module
      // sees of another while it loads. Type-only imports count too: they tie
      // the modules together just as much for a reader.
      'import-x/no-cycle': ['error', { includeTypes: true }],
      // Parameters of an interface's implementation keep their names even when
      // this implementation has no use for them; the compiler's own check
      // (noUnusedParameters) already honours the leading underscore.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    // Only the page is React; the browser tests drive it from Node and have
    // functions of their own whose names merely begin with "use".
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: reactHooks.configs.recommended.rules,
  },
  {
    // Node scripts: the browser tests, their harness, the build's plugins and the configs.
    files: ['tests/**/*.mjs', 'vite-plugins/**', '*.config.{js,ts}'],
    languageOptions: { globals: { ...globals.node } },
  },
  // Last, so that no rule left on argues with the formatter.
  prettier,
);
