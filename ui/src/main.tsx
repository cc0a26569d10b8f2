import { createRoot } from 'react-dom/client';
import { Page } from './app/Page';
import { showWindowWhenPainted } from './bridge/shell';
import { copyWholeTexts } from './lib/clipboard';
import { keepClipboardOnEmptyCopy } from './lib/emptyCopy';
import './styles/theme.css';

async function start(): Promise<void> {
  // Development and browser-test builds talk to the mock bridge; production builds never carry it.
  if (__OMBREL_MOCK__) {
    const { installMockBridge } = await import('./bridge/mock');
    installMockBridge();
  }
  const root = document.getElementById('root');
  if (!root) throw new Error('The page has no root element');
  keepClipboardOnEmptyCopy(document);
  copyWholeTexts(document);
  createRoot(root).render(<Page />);
  showWindowWhenPainted();
}

void start();
