// A modal dialog over a dimmed backdrop: focus moves in when it opens, Tab
// and Shift+Tab cycle over its own controls, Escape asks to close it, and
// focus returns to where it was when it goes.

import { useEffect, useRef } from 'preact/hooks';

const kDefaultFocusable =
  'button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
  'a[href], summary, video, [tabindex="0"]';

/**
 * @param {{
 *   label: string,
 *   class?: string,
 *   on_escape?: () => void,
 *   focusable?: string,          selector of what Tab cycles over
 *   initial?: string,            selector of what takes focus first
 *   children?: any,
 * }} props
 */
export function Modal({ label, class: extra = '', on_escape, focusable = kDefaultFocusable, initial, children }) {
  const box = useRef(null);
  const escape = useRef(on_escape);
  escape.current = on_escape;

  useEffect(() => {
    const before = document.activeElement;
    const element = box.current;
    const first = (initial && element.querySelector(initial)) || element.querySelector(focusable) || element;
    if (first && typeof first.focus === 'function') first.focus();
    return () => {
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    };
  }, []);

  const on_key_down = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (escape.current) escape.current();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = [...box.current.querySelectorAll(focusable)].filter(
      (el) => !el.disabled && !el.closest('[hidden]'),
    );
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const index = items.indexOf(document.activeElement);
    const next = event.shiftKey
      ? items[index <= 0 ? items.length - 1 : index - 1]
      : items[index < 0 || index === items.length - 1 ? 0 : index + 1];
    event.preventDefault();
    next.focus();
  };

  return (
    <div class="modal-backdrop">
      <div
        class={`modal ${extra}`.trim()}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        ref={box}
        onKeyDown={on_key_down}
      >
        {children}
      </div>
    </div>
  );
}
