// The policy acceptance gate: nothing behind it exists until the user has accepted the current
// versions of the three documents.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ExternalLink, FileText } from 'lucide-react';
import { getPolicyAcceptance, quitApp, recordPolicyAcceptance } from '../../bridge/commands';
import { openUrl } from '../../bridge/shell';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { siteUrl } from '../../lib/site';

type GateStatus = 'loading' | 'required' | 'accepted';

export const POLICY_DOCUMENTS = [
  { label: 'End User License Agreement', path: '/eula' },
  { label: 'Terms & Conditions', path: '/terms' },
  { label: 'Privacy Policy', path: '/privacy' },
] as const;

export const SAVE_FAILED_TEXT = 'Could not save your acceptance. Please try again.';

export function PolicyGate({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<GateStatus>('loading');
  const [saving, setSaving] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    getPolicyAcceptance().then(
      (answer) => {
        if (mounted.current) setStatus(answer?.accepted === true ? 'accepted' : 'required');
      },
      (refusal: unknown) => {
        console.error('Failed to read the policy acceptance:', refusal);
        if (mounted.current) setStatus('required');
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const agree = () => {
    setSaving(true);
    setErrorText(null);
    recordPolicyAcceptance()
      .then(
        () => {
          if (mounted.current) setStatus('accepted');
        },
        (refusal: unknown) => {
          console.error('Failed to record the policy acceptance:', refusal);
          if (mounted.current) setErrorText(SAVE_FAILED_TEXT);
        },
      )
      .finally(() => {
        if (mounted.current) setSaving(false);
      });
  };

  const disagree = () => {
    quitApp().catch((refusal: unknown) => console.error('Failed to quit:', refusal));
  };

  const openDocument = (path: string) => {
    openUrl(siteUrl(path)).catch((refusal: unknown) => console.error('Failed to open a policy document:', refusal));
  };

  if (status === 'loading') return null;
  if (status === 'accepted') return <>{children}</>;

  return (
    <Dialog open dismissible={false} focusDialogOnOpen className="workspace-card">
      <DialogHeader className="flex-col justify-center pt-6 text-center">
        <div className="flex size-11 items-center justify-center rounded-3 border border-edge bg-surface text-foreground">
          <FileText aria-hidden="true" className="size-5" />
        </div>
        <DialogTitle className="font-semibold">Before you use Ombrel</DialogTitle>
        <DialogDescription>To continue, review and agree to the following.</DialogDescription>
      </DialogHeader>
      <DialogBody className="flex flex-col gap-3">
        <ul className="surface-card-comfortable divide-y divide-edge-subtle overflow-hidden p-0">
          {POLICY_DOCUMENTS.map((document) => (
            <li key={document.path}>
              <button
                type="button"
                onClick={() => openDocument(document.path)}
                className="flex w-full cursor-pointer items-center justify-between gap-3 px-4 py-3 text-left text-control text-foreground transition-colors hover:bg-surface-hover focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-accent"
              >
                <span>{document.label}</span>
                <ExternalLink aria-hidden="true" className="size-4 text-muted" />
              </button>
            </li>
          ))}
        </ul>
        <p className="text-center text-caption text-tertiary">Each document opens in your browser.</p>
        {errorText !== null && <InlineNotice tone="danger" title={errorText} />}
      </DialogBody>
      <DialogFooter>
        <Button variant="bordered" size="lg" fullWidth className="flex-1" disabled={saving} onClick={disagree}>
          Disagree and quit
        </Button>
        <Button variant="solid" color="primary" size="lg" fullWidth className="flex-1" loading={saving} onClick={agree}>
          Agree
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
