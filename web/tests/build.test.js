// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { kServerSample } from '../src/app/LoginScreen.jsx';

const web_root = join(dirname(fileURLToPath(import.meta.url)), '..');

// Absolute URLs that may appear in the bundle without being loaded: XML
// namespaces and the sample address shown in the server field.
// PDF.js also holds two placeholder bases it parses relative addresses
// against and never requests.
const kHarmlessUrls = [
  /^http:\/\/www\.w3\.org\//,
  new RegExp(`^${kServerSample.replace(/\./g, '\\.')}`),
  /^http:\/\/example\.com$/,
  /^https:\/\/foo\.bar$/,
];

let out = '';
let html = '';
let files = [];

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'vessly-web-'));
  await build({
    root: web_root,
    configFile: join(web_root, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir: out, emptyOutDir: true },
  });
  html = readFileSync(join(out, 'index.html'), 'utf8');
  files = readdirSync(join(out, 'assets')).map((name) => `/assets/${name}`);
}, 60000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

function read(asset) {
  return readFileSync(join(out, asset.slice(1)), 'utf8');
}

describe('built page', () => {
  it('is one Chinese page with one module script and one style sheet from /assets/', () => {
    expect(html).toMatch(/<html lang="zh-CN">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Vessly<\/title>/);
    expect(html).toMatch(/<div id="app"><\/div>/);

    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][2].trim()).toBe('');
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
    expect(sheets).toHaveLength(1);

    const references = [...html.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    expect(references).toHaveLength(2);
    for (const ref of references) {
      expect(ref).toMatch(/^\/assets\/[^/]+\.(js|css)$/);
      expect(existsSync(join(out, ref.slice(1)))).toBe(true);
    }
  });

  it('loads nothing from another origin and needs no data: URLs', () => {
    for (const asset of files.filter((f) => /\.(js|css|svg)$/.test(f))) {
      const text = read(asset);
      const absolute = [...text.matchAll(/\b(?:https?:)?\/\/[A-Za-z0-9.-]+\.[A-Za-z]{2,}[^\s"'`)]*/g)]
        .map((m) => m[0])
        .filter((url) => !kHarmlessUrls.some((ok) => ok.test(url)));
      expect({ asset, absolute }).toEqual({ asset, absolute: [] });
      if (!asset.endsWith('.js')) {
        expect(text).not.toMatch(/url\(\s*['"]?data:/);
        expect(text).not.toMatch(/@import/);
      }
      expect(text).not.toMatch(/\bimport\(\s*['"`]https?:/);
    }
  });

  it('ships PDF.js and its worker as files of their own, loaded only on first use', () => {
    const worker = files.filter((f) => /^\/assets\/pdf\.worker\.min-[^/]+\.mjs$/.test(f));
    const library = files.filter((f) => /^\/assets\/pdf-[^/]+\.js$/.test(f));
    expect([worker.length, library.length]).toEqual([1, 1]);
    expect(html).not.toContain('pdf');
    const main = read(files.find((f) => /^\/assets\/index-[^/]+\.js$/.test(f)));
    expect(main).toContain(worker[0].slice('/assets/'.length));
    expect(main).toMatch(new RegExp(`import\\([^)]*${library[0].slice('/assets/'.length).replace('.', '\\.')}`));
    // Nothing in either evaluates strings as code: the page's policy allows no eval.
    for (const asset of [...worker, ...library]) {
      expect({ asset, eval: /\beval\(/.test(read(asset)) }).toEqual({ asset, eval: false });
    }
  });

  it('ships the logo as an SVG asset of 128 by 128', () => {
    const logo = files.find((f) => /^\/assets\/logo-[^/]+\.svg$/.test(f));
    expect(logo).toBeTruthy();
    const svg = read(logo);
    expect(svg).toMatch(/<svg[^>]*width="128"[^>]*height="128"/);
    expect(svg).not.toMatch(/<script|xlink:href="http|href="http/);
    expect(read(files.find((f) => f.endsWith('.js')))).toContain(logo);
  });
});
