// Links inside a text: finding them, and deciding which may be opened.

export const kMaxLinkLength = 8192;

// White space, controls (C0, DEL and C1) and the backslash are never part of a link.
const kRefused = /[\s\u0000-\u001f\u007f-\u009f\\]/u;

/**
 * The URL to open for a candidate, in its normalised form, or null: only
 * http and https with a host and no user name, password or "@" before the
 * path.
 * @param {string} candidate
 * @returns {string|null}
 */
export function safe_link_url(candidate) {
  if (typeof candidate !== 'string') return null;
  if (candidate.length > kMaxLinkLength || kRefused.test(candidate)) return null;
  const text = /^www\./i.test(candidate) ? `https://${candidate}` : candidate;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const start = text.indexOf('://');
  const rest = start < 0 ? '' : text.slice(start + 3);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.hostname || url.username || url.password || authority.includes('@')) return null;
  return url.href;
}

// A link starts with a scheme of the web or "www." and runs until white space,
// an angle bracket, a quote or full-width punctuation.
const kCandidate = /(?:https?:\/\/|www\.)[^\s<>"'，。；：！？、（）【】《》“”‘’]+/giu;
// A candidate glued to one of these is part of something else (a word, a path, an address).
const kGlued = /[A-Za-z0-9_:/@.-]/;
const kTrailing = /[.,;:!?]+$/;
const kPairs = [
  ['(', ')'],
  ['[', ']'],
  ['{', '}'],
];

function count(text, sign) {
  let n = 0;
  for (const c of text) if (c === sign) n += 1;
  return n;
}

/** A candidate without the sentence's punctuation and unbalanced closing brackets. */
function trim_candidate(candidate) {
  let text = candidate.replace(kTrailing, '');
  for (const [open, close] of kPairs) {
    while (text.endsWith(close) && count(text, close) > count(text, open)) text = text.slice(0, -1);
  }
  return text;
}

/**
 * @typedef {{text: string, url?: string}} Segment  a link when `url` is set
 * @param {string} text
 * @returns {Segment[]}
 */
export function split_links(text) {
  const source = typeof text === 'string' ? text : '';
  /** @type {Segment[]} */
  const segments = [];
  let plain_from = 0;
  kCandidate.lastIndex = 0;
  for (let match = kCandidate.exec(source); match; match = kCandidate.exec(source)) {
    const start = match.index;
    if (start > 0 && kGlued.test(source[start - 1])) continue;
    const candidate = trim_candidate(match[0]);
    const url = candidate ? safe_link_url(candidate) : null;
    if (!url) continue;
    if (start > plain_from) segments.push({ text: source.slice(plain_from, start) });
    segments.push({ text: candidate, url });
    plain_from = start + candidate.length;
    kCandidate.lastIndex = plain_from;
  }
  if (plain_from < source.length) segments.push({ text: source.slice(plain_from) });
  return segments;
}
