import { render } from 'preact';
import { AppShell } from './app/AppShell.jsx';
import './styles.css';

render(<AppShell />, document.getElementById('app'));
