import { defineConfig } from 'vite';

export default defineConfig({
  // JSX compiles to Preact's automatic runtime.
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page's content security policy allows no data: URLs, so every
    // asset stays a file of its own.
    assetsInlineLimit: 0,
    // One script and one style sheet, nothing loaded from elsewhere.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{js,jsx}'],
  },
});
