// ESLint for the project's JavaScript outside the web UI (the UI has its own
// checks: svelte-check and Prettier). Run from the repository's root:
//   tools/lint/node_modules/.bin/eslint -c tools/lint/eslint.config.mjs .
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    ignores: ['ui/**', '**/node_modules/**', 'build*/**', '.tools/**', 'tools/lint/node_modules/**'],
  },
  js.configs.recommended,
  {
    files: ['**/*.{js,mjs,cjs}'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...globals.node } },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // An unused argument often names what a callback receives; unused
      // locals and imports are mistakes.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      'prefer-const': 'error',
      eqeqeq: ['error', 'always'],
    },
  },
  {
    // Scripts that run in the page (the bridge and the link handler) or are
    // sent into it by WebDriver.
    files: ['host/bridge/*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser } },
  },
];
