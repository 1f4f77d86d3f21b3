import { afterEach, beforeEach, vi } from 'vitest';
// Rendering helpers for component tests.

import { render } from 'preact';
import { act } from 'preact/test-utils';

/** Mounts a component into a fresh container; returns the container and an unmount. */
export function mount(vnode) {
  const container = document.createElement('div');
  document.body.appendChild(container);
  act(() => render(vnode, container));
  return {
    container,
    unmount() {
      act(() => render(null, container));
      container.remove();
    },
  };
}

/** Lets effects, renders and pending promise callbacks run. */
export async function settle() {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

/** Types into an input as a user would. */
export function type_into(input, value) {
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function click(element) {
  act(() => {
    element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  });
}

/** Every element whose own text is exactly `text`. */
export function by_text(root, text, selector = '*') {
  return [...root.querySelectorAll(selector)].filter((el) => el.textContent.trim() === text);
}

/** The one button with this text; fails the test when there is none or several. */
export function button(root, text) {
  const found = by_text(root, text, 'button');
  if (found.length !== 1) throw new Error(`expected one button "${text}", found ${found.length}`);
  return found[0];
}

/** The input inside the label whose caption reads `caption`. */
export function field(root, caption) {
  const label = [...root.querySelectorAll('label')].find(
    (el) => el.querySelector('span') && el.querySelector('span').textContent === caption,
  );
  return label ? label.querySelector('input') : null;
}

/**
 * Fake timers in every test of the file, and the view a test mounted (with `views.mount`)
 * unmounted after it.
 */
export function mounted_views() {
  const views = {
    current: null,
    mount(vnode) {
      views.current = mount(vnode);
      return views.current;
    },
  };
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    if (views.current) views.current.unmount();
    views.current = null;
    vi.useRealTimers();
  });
  return views;
}
