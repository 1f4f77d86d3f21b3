import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  kSaveFirst,
  load_drafts,
  open_editor,
  save_as_new_text,
  save_text_edit,
  send_compose,
  set_compose_text,
} from '../src/app/compose.js';
import { Frame } from '../src/app/frame.js';
import { deferred, fake_bridge, fake_env, flush, kSession, memory_storage } from './support/fakes.js';

const kDraftKey = 'draft:https://inbox.example.com:u1';
const kNow = 1_700_000_000;

async function signed_in(handlers = {}, storage = memory_storage()) {
  const bridge = fake_bridge({ initialize: () => kSession, ...handlers });
  const frame = new Frame(bridge, fake_env({ now: kNow, storage }));
  await frame.start();
  await flush();
  return { bridge, frame, storage };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('compose', () => {
  it('sends the text as typed, untrimmed, and empties the box', async () => {
    const { bridge, frame, storage } = await signed_in({ send_text: () => 'task-1' });
    set_compose_text(frame, '  两行\n文字  ');
    expect(JSON.parse(storage.getItem(kDraftKey))).toEqual({ compose: '  两行\n文字  ', editing: null });
    await send_compose(frame);
    expect(bridge.calls.find((call) => call.command === 'send_text').args).toEqual({ text: '  两行\n文字  ' });
    expect(frame.state.compose).toMatchObject({ text: '', sending: false });
    expect(JSON.parse(storage.getItem(kDraftKey)).compose).toBe('');
    expect(frame.state.toast).toBe('已加入发送队列');
  });

  it('keeps a text typed while the send was in flight', async () => {
    const answer = deferred();
    const { frame } = await signed_in({ send_text: () => answer.promise });
    set_compose_text(frame, 'first');
    const sending = send_compose(frame);
    expect(frame.state.compose.sending).toBe(true);
    set_compose_text(frame, 'first and more');
    answer.resolve('task-1');
    await sending;
    expect(frame.state.compose.text).toBe('first and more');
  });

  it('keeps the text when the send fails, and sends nothing that is only white space', async () => {
    const { bridge, frame } = await signed_in({
      send_text: () => {
        throw '文字超过 1,000,000 字节';
      },
    });
    set_compose_text(frame, ' \n\t ');
    await send_compose(frame);
    expect(bridge.commands()).not.toContain('send_text');
    set_compose_text(frame, 'x');
    await send_compose(frame);
    expect(frame.state.compose.text).toBe('x');
    expect(frame.state.banner).toBe('文字超过 1,000,000 字节');
  });

  it.each([
    ['a draft with text', JSON.stringify({ compose: '草稿', editing: null }), { text: '草稿', open: true, editing: null }],
    ['an empty draft', JSON.stringify({ compose: '', editing: { id: 'x' } }), { text: '', open: false, editing: { id: 'x' } }],
    ['an unreadable draft', '{"compose":', { text: '', open: false, editing: null }],
    ['no draft', null, { text: '', open: false, editing: null }],
  ])('at sign-in, %s is loaded', async (_, stored, compose) => {
    const storage = memory_storage(stored === null ? {} : { [kDraftKey]: stored });
    const { frame } = await signed_in({}, storage);
    load_drafts(frame);
    expect(frame.state.compose).toMatchObject(compose);
  });
});

describe('the editor', () => {
  const saved = { id: 's1', kind: 'text', text: 'old', version: 4, expires_at: null, transfer_id: null, created_at: 1 };

  it('saves a saved text with its version and puts the answer in place', async () => {
    const { bridge, frame, storage } = await signed_in();
    bridge.routes['PATCH /items/s1'] = ({ body }) => ({ ...saved, text: body.text, version: 5 });
    // The list's own reload is still on its way when the edit lands.
    bridge.routes['GET /items'] = () => deferred().promise;
    open_editor(frame, saved);
    expect(JSON.parse(storage.getItem(kDraftKey)).editing).toEqual(saved);
    const updated = await save_text_edit(frame, saved, 'new text');
    expect(updated.version).toBe(5);
    const patch = bridge.calls.find((call) => call.args.method === 'PATCH');
    expect(patch.args).toEqual({ method: 'PATCH', path: '/items/s1', body: { expected_version: 4, text: 'new text' } });
    expect(frame.state.lists.server_items[0]).toMatchObject({ id: 's1', text: 'new text' });
  });

  it.each([
    ['saved', { state: 'saved', message: '已保存到服务器', item: { id: 's7', version: 1, transfer_id: 't1' } }, null],
    ['queued', { state: 'pending', message: '已加入保存队列', item: null }, kSaveFirst],
    ['unconfirmed', { state: 'unconfirmed', message: '需联网确认保存，临时内容仍可能过期', item: null }, kSaveFirst],
  ])('a temporary text is saved first; a save answering %s', async (_, result, failure) => {
    const { bridge, frame } = await signed_in({ save_item: () => result });
    bridge.routes['PATCH /items/s7'] = ({ body }) => ({ id: 's7', version: 2, text: body.text, transfer_id: 't1' });
    const temporary = { id: 'local:t1', kind: 'text', text: 'x', transfer_id: 't1', expires_at: kNow + 100 };
    const saving = save_text_edit(frame, temporary, 'edited');
    if (failure) {
      await expect(saving).rejects.toThrow(failure);
      expect(bridge.api_calls().some((call) => call.startsWith('PATCH'))).toBe(false);
    } else {
      await expect(saving).resolves.toMatchObject({ id: 's7', text: 'edited' });
      expect(bridge.api_calls()).toContain('PATCH /items/s7');
    }
  });

  it('fails with the account change when the account changed during the save', async () => {
    const answer = deferred();
    const { frame } = await signed_in();
    frame.bridge.routes['PATCH /items/s1'] = () => answer.promise;
    const saving = save_text_edit(frame, saved, 'x');
    frame.reset_account_state();
    answer.resolve({ ...saved, text: 'x' });
    await expect(saving).rejects.toThrow('账号已切换');
    await expect(save_as_new_text(frame, 'y')).rejects.toThrow();
  });
});
