// The root of the interface: loading, the sign-in screen, or the workspace.

import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { bridge as default_bridge } from '../bridge.js';
import { Frame } from './frame.js';
import { LoginScreen } from './LoginScreen.jsx';
import { Workspace } from './Workspace.jsx';

const kLoading = '正在打开你的空间…';

/**
 * @param {{bridge?: import('../bridge.js').Bridge, env?: object, frame?: Frame}} props
 *   `frame` lets a caller hold the frame it mounts.
 */
export function AppShell({ bridge = default_bridge, env, frame: given }) {
  const [frame] = useState(() => given || new Frame(bridge, env));
  const [, redraw] = useReducer((n) => n + 1, 0);
  const started = useRef(false);

  useEffect(() => {
    const unsubscribe = frame.subscribe(() => redraw(null));
    if (!started.current) {
      started.current = true;
      frame.start();
    }
    return () => {
      unsubscribe();
      frame.stop();
    };
  }, [frame]);

  const state = frame.state;
  if (state.loading) {
    return (
      <main class="loading-page" aria-busy="true">
        <p>{kLoading}</p>
      </main>
    );
  }
  if (!state.session) {
    return (
      <>
        <LoginScreen
          on_connected={(session) => frame.open_session(session)}
          bridge={frame.bridge}
          storage={frame.env.storage}
        />
        {state.banner && (
          <div class="toast toast-error" role="alert">
            {state.banner}
          </div>
        )}
      </>
    );
  }
  return <Workspace frame={frame} state={state} />;
}
