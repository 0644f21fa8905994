import '@radix-ui/themes/styles.css';
import './index.css';
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { buildSettings } from './buildSettings';
import { installDragRegions } from './shell';

installDragRegions();

function Root() {
  // Start-up benchmark builds time the first painted frame by this request.
  useEffect(() => {
    const ping = buildSettings.firstFramePing;
    if (ping) requestAnimationFrame(() => requestAnimationFrame(() => void fetch(ping, { mode: 'no-cors' }).catch(console.error)));
  }, []);
  return <App />;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
