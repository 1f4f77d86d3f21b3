// A text with its links: a link opens in the user's browser through the
// native side (the page never follows it itself); the rest copies the text.

import { split_links } from './links.js';

/**
 * @param {{text: string, disabled?: boolean, on_copy: () => void, on_open: (url: string) => void}} props
 */
export function LinkifiedText({ text, disabled = false, on_copy, on_open }) {
  const segments = split_links(text || '');
  return (
    <p class="card-text">
      {segments.map((segment, index) =>
        segment.url && !disabled ? (
          <a
            key={index}
            class="text-link"
            href={segment.url}
            rel="noreferrer noopener"
            onClick={(event) => {
              event.preventDefault();
              event.stopPropagation();
              on_open(segment.url);
            }}
          >
            {segment.text}
          </a>
        ) : (
          <button key={index} type="button" class="text-part" disabled={disabled} onClick={on_copy}>
            {segment.text}
          </button>
        ),
      )}
    </p>
  );
}
