import { describe, expect, it } from 'vitest';
import { safe_link_url, split_links } from '../src/app/links.js';

describe('safe_link_url', () => {
  it.each([
    ['https://example.org/a?b=1#c', 'https://example.org/a?b=1#c'],
    ['HTTPS://Example.COM', 'https://example.com/'],
    ['http://example.org', 'http://example.org/'],
    ['www.example.org', 'https://www.example.org/'],
    ['WWW.Example.org/路径', 'https://www.example.org/%E8%B7%AF%E5%BE%84'],
    ['https://例子.测试/', 'https://xn--fsqu00a.xn--0zwm56d/'],
    // Not the web, or no host.
    ['ftp://example.org/file', null],
    ['javascript:alert(1)', null],
    ['mailto:a@example.org', null],
    ['https://', null],
    ['file:///etc/passwd', null],
    // Credentials or an at sign before the path.
    ['https://user:pw@example.org/', null],
    ['https://user@example.org/', null],
    ['https://example.org@evil.test/', null],
    ['https://a@', null],
    // An at sign after the authority is part of the path.
    ['https://example.org/@someone', 'https://example.org/@someone'],
    // White space, controls and backslashes anywhere.
    ['https://example.org/a b', null],
    ['https://example.org/\u00a0', null],
    ['https://example.org/\u0007', null],
    ['https://example.org/\u0085', null],
    ['https://example.org\\@evil.test/', null],
    ['not a url', null],
  ])('%j opens %j', (candidate, url) => {
    expect(safe_link_url(candidate)).toBe(url);
  });

  it('refuses a candidate longer than 8,192 characters', () => {
    const base = 'https://example.org/';
    const fits = base + 'a'.repeat(8192 - base.length);
    expect(safe_link_url(fits)).toBe(fits);
    expect(safe_link_url(`${fits}a`)).toBe(null);
  });
});

/** The segments as text, links marked with their URL in brackets. */
function shown(text) {
  return split_links(text)
    .map((segment) => (segment.url ? `[${segment.text}|${segment.url}]` : segment.text))
    .join('');
}

describe('split_links', () => {
  it.each([
    ['看 https://example.org/a 吧', '看 [https://example.org/a|https://example.org/a] 吧'],
    ['去 www.example.org.', '去 [www.example.org|https://www.example.org/].'],
    ['Is it http://example.org/x?!', 'Is it [http://example.org/x|http://example.org/x]?!'],
    ['(see https://example.org/a)', '(see [https://example.org/a|https://example.org/a])'],
    [
      'https://en.wikipedia.org/wiki/Foo_(bar)',
      '[https://en.wikipedia.org/wiki/Foo_(bar)|https://en.wikipedia.org/wiki/Foo_(bar)]',
    ],
    [
      '(https://en.wikipedia.org/wiki/Foo_(bar))',
      '([https://en.wikipedia.org/wiki/Foo_(bar)|https://en.wikipedia.org/wiki/Foo_(bar)])',
    ],
    ['[https://example.org/x]', '[[https://example.org/x|https://example.org/x]]'],
    ['{https://example.org/x}', '{[https://example.org/x|https://example.org/x]}'],
    // Full-width punctuation ends a link.
    ['链接：https://example.org/a，然后', '链接：[https://example.org/a|https://example.org/a]，然后'],
    ['《https://example.org/书》', '《[https://example.org/书|https://example.org/%E4%B9%A6]》'],
    // Quotes and angle brackets end it too.
    ['"https://example.org/q"', '"[https://example.org/q|https://example.org/q]"'],
    ['<https://example.org/t>', '<[https://example.org/t|https://example.org/t]>'],
    // Glued to a letter, digit, underscore or path sign: part of something else.
    ['xhttps://example.org', 'xhttps://example.org'],
    ['1www.example.org', '1www.example.org'],
    ['a_www.example.org', 'a_www.example.org'],
    ['mail.www.example.org', 'mail.www.example.org'],
    ['name@www.example.org', 'name@www.example.org'],
    ['see/https://example.org', 'see/https://example.org'],
    // Refused ones stay text.
    ['https://user:pw@example.org/x', 'https://user:pw@example.org/x'],
    ['https://example.org@evil.test/', 'https://example.org@evil.test/'],
    // Case does not matter; two links, text between them kept.
    [
      'HTTP://A.example www.b.example',
      '[HTTP://A.example|http://a.example/] [www.b.example|https://www.b.example/]',
    ],
    ['', ''],
    ['没有链接', '没有链接'],
  ])('%j', (text, expected) => {
    expect(shown(text)).toBe(expected);
  });

  it('keeps every character of the text in its segments', () => {
    const text = '一 https://example.org/a)。二 www.example.org!三 ftp://x 四';
    expect(split_links(text).map((segment) => segment.text).join('')).toBe(text);
  });

  it('leaves a candidate of 8,193 characters as plain text', () => {
    const long = `https://example.org/${'a'.repeat(8193 - 20)}`;
    expect(long).toHaveLength(8193);
    expect(split_links(`x ${long}`)).toEqual([{ text: `x ${long}` }]);
  });
});
